import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { ModelChoice, RemoteModel } from '../types';
import { canChat } from './chatRule';
import { Badge } from './common';
import { PlaceLink, PlaceText } from './places';

export { canChat };

// The value Chat stores for automatic model choice; other places store ''.
export const AUTO = 'auto';
const OTHER = '\u0000other';

export type AutoTask = 'chat' | 'agent' | 'draft';

export function priceText(m: RemoteModel): string | null {
  if (m.price_in == null || m.price_out == null) return null;
  const f = (v: number) => (Number.isInteger(v) ? `${v}` : v.toFixed(2));
  return `$${f(m.price_in)}/$${f(m.price_out)} per M`;
}

export function ModelBadges({ m }: { m: RemoteModel }) {
  const price = priceText(m);
  return (
    <span className="badges">
      <Badge kind={m.source === 'local' ? 'local' : 'cloud'}>
        {m.source === 'local' ? 'local' : (m.provider_name ?? 'cloud')}
      </Badge>
      {m.price_free ? (
        <Badge kind="free">free</Badge>
      ) : price ? (
        <Badge kind="price" title="The provider's list price. Usage prices a call from it when your own price, the built-in table and the OpenRouter list have none.">
          list {price}
        </Badge>
      ) : null}
      {m.tools_hint ? <Badge kind="tools">tools</Badge> : null}
      {m.context_length ? <Badge kind="ctx">{Math.round(m.context_length / 1000)}k ctx</Badge> : null}
    </span>
  );
}

// The models by provider in list order: the local server's first, under
// "Local models", then each provider under its name.
export function modelGroups(models: readonly RemoteModel[]): { label: string; models: RemoteModel[] }[] {
  const groups: { key: string; label: string; models: RemoteModel[] }[] = [];
  for (const m of models) {
    const key = m.source === 'local' ? '' : (m.provider_id ?? m.provider_name ?? 'cloud');
    let group = groups.find((g) => g.key === key);
    if (!group) {
      group = { key, label: m.source === 'local' ? 'Local models' : (m.provider_name ?? m.provider_id ?? 'Cloud'), models: [] };
      groups.push(group);
    }
    group.models.push(m);
  }
  return groups;
}

// The name a model is shown under: the listing's, else its label or id.
export function shownName(m: RemoteModel): string {
  return m.display_name || m.label || m.id;
}

// The name shown for a model reference.
export function modelName(models: readonly RemoteModel[], reference: string): string {
  const row = models.find((m) => m.id === reference);
  return row ? shownName(row) : reference;
}

// "Auto — {model} · {local|cloud}" for the current pick.
export function autoLabel(models: readonly RemoteModel[], pick: ModelChoice | null, loaded: boolean): string {
  if (!pick) return loaded ? 'Auto — nothing to pick yet' : 'Auto';
  const row = models.find((m) => m.id === pick.model);
  const where = row ? row.source : pick.model.includes('::') ? 'cloud' : 'local';
  return `Auto — ${modelName(models, pick.model)} · ${where}`;
}

const WORK: Record<AutoTask, string> = { chat: 'chat', agent: 'agent runs', draft: 'drafts' };

// The first half of the sentence below, as a failed send reports it.
export function noAutoPickText(task: AutoTask): string {
  return `Automatic model choice found no model for ${WORK[task]}.`;
}

// The Default model field on the Model choice page.
export const DEFAULT_MODEL_PLACE = '/autopick?field=default_model';

// Shown where Auto is chosen and found nothing although models exist.
export function NoAutoPick({ task }: { task: AutoTask }) {
  return (
    <p className="warn small" data-testid="no-auto-pick">
      {noAutoPickText(task)} Pick a model above, or set a default model in <PlaceLink to={DEFAULT_MODEL_PLACE}>Model choice</PlaceLink>.
    </p>
  );
}

// What automatic model choice would take now for one kind of work.
export function useAutoPick(task: AutoTask | null) {
  const [pick, setPick] = useState<ModelChoice | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    if (!task) return;
    let live = true;
    invoke<ModelChoice | null>('ziruvevir_pick', { task }).then(
      (p) => live && (setPick(p), setError(null), setLoaded(true)),
      (e) => live && (setError(e), setLoaded(true)),
    );
    return () => {
      live = false;
    };
  }, [task]);
  return { pick, error, loaded };
}

// The one model picker: Auto with its current pick, every model that can
// chat by provider, and Other… for a reference typed by hand. Its value is
// the model reference; Auto writes `autoValue`.
export function ModelPicker(props: {
  // Undefined while they are read: a chosen model shows as its reference.
  models: readonly RemoteModel[] | undefined;
  value: string;
  onChange: (value: string) => void;
  // The kind of work Auto picks for; none leaves Auto out.
  auto?: AutoTask | null;
  autoValue?: string;
  // Shown in place of asking automatic model choice.
  autoPick?: { pick: ModelChoice | null; loaded: boolean };
  // Keeps models that cannot chat (the library's embedding choice).
  embedding?: boolean;
  testId?: string;
  label?: string;
  disabled?: boolean;
}) {
  const { value, onChange } = props;
  const autoValue = props.autoValue ?? '';
  const withAuto = props.auto != null;
  const asked = useAutoPick(withAuto && !props.autoPick ? props.auto! : null);
  const auto = props.autoPick ?? asked;
  const listed = props.models ?? [];
  const models = props.embedding ? listed : listed.filter(canChat);
  const pending = props.models === undefined && value !== '' && !(withAuto && value === autoValue);
  // Nothing chosen yet shows "Choose a model", not Other… with an empty box.
  const known = pending || models.some((m) => m.id === value) || (withAuto ? value === autoValue : value === '');
  const [typing, setTyping] = useState(false);
  const other = typing || !known;
  const testId = props.testId ?? 'model-picker';
  const current = models.find((m) => m.id === value);

  return (
    <span className="model-picker">
      <select
        data-testid={testId}
        aria-label={props.label ?? 'Model'}
        disabled={props.disabled}
        value={other ? OTHER : value}
        onChange={(e) => {
          const v = e.target.value;
          if (v === OTHER) {
            setTyping(true);
            return;
          }
          setTyping(false);
          onChange(v);
        }}
      >
        {withAuto ? <option value={autoValue}>{autoLabel(listed, auto.pick, auto.loaded)}</option> : null}
        {pending ? <option value={value}>{value}</option> : null}
        {!withAuto && value === '' && !typing ? <option value="">Choose a model</option> : null}
        {modelGroups(models).map((g) => (
          <optgroup key={g.label} label={g.label}>
            {g.models.map((m) => (
              <option key={m.id} value={m.id} title={priceText(m) ? `list ${priceText(m)}` : undefined}>
                {shownName(m)}
              </option>
            ))}
          </optgroup>
        ))}
        <option value={OTHER}>Other…</option>
      </select>
      {other ? (
        <input
          data-testid={`${testId}-other`}
          aria-label="Model reference"
          placeholder="provider::model or a local model"
          value={value === autoValue && withAuto ? '' : value}
          disabled={props.disabled}
          onChange={(e) => onChange(e.target.value)}
        />
      ) : null}
      {current ? <ModelBadges m={current} /> : null}
      {withAuto && value === autoValue && !other && auto.pick ? (
        <span className="muted small auto-reason">
          <PlaceText text={auto.pick.reason} />
        </span>
      ) : null}
    </span>
  );
}
