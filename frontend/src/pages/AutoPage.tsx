import { Fragment, useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { useRoute } from '../router';
import type { AutoMode, ModelChoice, NoPick, RemoteModel, TaskKind } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { ModelPicker } from '../ui/ModelPicker';
import { PlaceText } from '../ui/places';
import {
  cfgBool,
  COMMON_BOOLS,
  listText,
  MODE_BOOLS,
  MODE_LABELS,
  modeCfg,
  MODES,
  parseList,
  readMode,
  readTaskSetting,
  TASK_LABELS,
  TASKS,
  TUNED_MODES,
  writeCfg,
  writeTaskSetting,
  type TaskSetting,
  type TunedMode,
} from './autoSettings';

interface Settings {
  mode: unknown;
  taskModes: unknown;
  cfg: unknown;
  defaultModel: unknown;
}

async function loadSettings(): Promise<Settings> {
  const [mode, taskModes, cfg, defaultModel] = await Promise.all([
    invoke<unknown>('get_setting', { key: 'ziruvevir_mode' }),
    invoke<unknown>('get_setting', { key: 'ziruvevir_task_modes' }),
    invoke<unknown>('get_setting', { key: 'ziruvevir_mode_cfg' }),
    invoke<unknown>('get_setting', { key: 'default_model' }),
  ]);
  return { mode, taskModes, cfg, defaultModel };
}

type Preview = Record<TaskKind, { pick?: ModelChoice | NoPick | null; error?: unknown }>;

function usePreview(version: number): Preview {
  const [p, setP] = useState<Preview>({ chat: {}, agent: {}, draft: {} });
  useEffect(() => {
    let live = true;
    for (const task of TASKS) {
      invoke<ModelChoice | NoPick | null>('ziruvevir_pick', { task, explain: true }).then(
        (pick) => live && setP((cur) => ({ ...cur, [task]: { pick } })),
        (error) => live && setP((cur) => ({ ...cur, [task]: { error } })),
      );
    }
    return () => {
      live = false;
    };
  }, [version]);
  return p;
}

// The word for a pinned model that the model list does not hold.
export function pinWarning(pin: string, models: readonly RemoteModel[] | undefined): string | null {
  const name = pin.trim();
  if (!name || !models || models.some((m) => m.id === name)) return null;
  return `No model named "${name}" is in the model list.`;
}

function TaskRow(props: {
  task: TaskKind;
  setting: TaskSetting;
  models: readonly RemoteModel[] | undefined;
  onChange: (s: TaskSetting) => void;
}) {
  const { task, setting } = props;
  const [pin, setPin] = useState(setting.kind === 'pin' ? setting.model : '');
  const warning = setting.kind === 'pin' ? pinWarning(setting.model, props.models) : null;
  const value = setting.kind === 'global' ? 'global' : setting.kind === 'mode' ? setting.mode : 'pin';
  return (
    <div className="row task-row">
      <label>
        {TASK_LABELS[task]}
        <select
          value={value}
          onChange={(e) => {
            const v = e.target.value;
            if (v === 'global') props.onChange({ kind: 'global' });
            else if (v === 'pin') {
              if (pin.trim()) props.onChange({ kind: 'pin', model: pin });
              else props.onChange({ kind: 'global' });
            } else props.onChange({ kind: 'mode', mode: v as AutoMode });
          }}
        >
          <option value="global">Use the global mode</option>
          {MODES.map((m) => (
            <option key={m} value={m}>
              {MODE_LABELS[m]}
            </option>
          ))}
          <option value="pin">Pin a model</option>
        </select>
      </label>
      <input
        aria-label={`Pinned model for ${task}`}
        list="auto-models"
        placeholder="Pinned model"
        value={pin}
        onChange={(e) => setPin(e.target.value)}
        onBlur={() => {
          if (pin.trim() && (setting.kind !== 'pin' || setting.model !== pin.trim()))
            props.onChange({ kind: 'pin', model: pin });
        }}
      />
      {warning ? (
        <span className="warn small" data-testid="pin-warning">
          {warning}
        </span>
      ) : null}
    </div>
  );
}

// The saved default model (`default_model`), through the one model picker. A
// listed model is saved at once, a typed reference when the field is left.
function DefaultModel(props: {
  stored: string;
  models: readonly RemoteModel[];
  focus: boolean;
  onSave: (value: string | null) => void;
}) {
  const [value, setValue] = useState(props.stored);
  const ref = useRef<HTMLDivElement>(null);
  // The last value sent, so leaving the field after a choice saves nothing twice.
  const sent = useRef(props.stored);
  useEffect(() => {
    if (!props.focus) return;
    const select = ref.current?.querySelector('select');
    select?.scrollIntoView?.({ block: 'center' });
    select?.focus();
  }, [props.focus]);
  const save = (v: string) => {
    if (v.trim() === sent.current.trim()) return;
    sent.current = v;
    props.onSave(v.trim() ? v : null);
  };
  return (
    <div ref={ref} className="row" id="default-model" onBlur={() => save(value)}>
      <label>
        Default model
        <ModelPicker
          models={props.models}
          value={value}
          label="Default model"
          testId="auto-default-model"
          onChange={(v) => {
            setValue(v);
            if (v === '' || props.models.some((m) => m.id === v)) save(v);
          }}
        />
      </label>
      <span className="muted small">Manual mode takes it when no suitable local model is installed.</span>
    </div>
  );
}

function ModeTuning(props: { mode: TunedMode; cfg: unknown; onWrite: (key: string, value: unknown) => void }) {
  const cfg = modeCfg(props.cfg, props.mode);
  // Writes only what changed.
  const write = (key: string, value: unknown) => {
    if (JSON.stringify(cfg[key]) !== JSON.stringify(value)) props.onWrite(key, value);
  };
  const [maxPrice, setMaxPrice] = useState(cfg.max_price != null ? String(cfg.max_price) : '');
  const [minCtx, setMinCtx] = useState(cfg.min_context ? String(cfg.min_context) : '');
  const [prefer, setPrefer] = useState(listText(cfg.prefer));
  const [never, setNever] = useState(listText(cfg.never));
  const num = (s: string, int: boolean) => {
    if (!s.trim()) return undefined;
    const n = Number(s);
    if (!Number.isFinite(n) || n < 0 || (int && !Number.isInteger(n))) return null;
    return n;
  };
  const [fieldError, setFieldError] = useState<string | null>(null);
  return (
    <fieldset className="card">
      <legend>{MODE_LABELS[props.mode]}</legend>
      {[...COMMON_BOOLS, ...MODE_BOOLS[props.mode]].map((b) => (
        <label key={b.key} className="check">
          <input
            type="checkbox"
            checked={cfgBool(cfg, b.key)}
            onChange={(e) => props.onWrite(b.key, e.target.checked)}
          />{' '}
          {b.label}
        </label>
      ))}
      <label>
        Highest price (US dollars per million tokens, input and output together)
        <input
          inputMode="decimal"
          value={maxPrice}
          onChange={(e) => setMaxPrice(e.target.value)}
          onBlur={() => {
            const n = num(maxPrice, false);
            if (n === null) return setFieldError('Enter a price of zero or more, or leave it empty.');
            setFieldError(null);
            write('max_price', n);
          }}
        />
      </label>
      <label>
        Smallest context window (tokens)
        <input
          inputMode="numeric"
          value={minCtx}
          onChange={(e) => setMinCtx(e.target.value)}
          onBlur={() => {
            const n = num(minCtx, true);
            if (n === null) return setFieldError('Enter a whole number of tokens, or leave it empty.');
            setFieldError(null);
            write('min_context', n);
          }}
        />
      </label>
      <label>
        Preferred models, best first (one per line)
        <textarea rows={2} value={prefer} onChange={(e) => setPrefer(e.target.value)} onBlur={() => write('prefer', parseList(prefer))} />
      </label>
      <label>
        Never choose (models or provider ids, one per line)
        <textarea rows={2} value={never} onChange={(e) => setNever(e.target.value)} onBlur={() => write('never', parseList(never))} />
      </label>
      <label>
        When nothing qualifies
        <select
          value={typeof cfg.fallback === 'string' ? cfg.fallback : ''}
          onChange={(e) => props.onWrite('fallback', e.target.value || undefined)}
        >
          <option value="">Default ({props.mode === 'free' ? 'best local model' : 'no model'})</option>
          <option value="local">Best local model</option>
          <option value="manual">Manual choice</option>
          <option value="nothing">No model</option>
        </select>
      </label>
      {fieldError ? <p className="error">{fieldError}</p> : null}
    </fieldset>
  );
}

export function AutoPage() {
  const settings = useLoad(loadSettings);
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [version, setVersion] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const [tunedChoice, setTuned] = useState<TunedMode | null>(null);
  const preview = usePreview(version);
  const route = useRoute();
  const s = settings.value;
  const chosenMode = s ? readMode(s.mode) : null;
  // The tuning tabs open on the chosen mode until the user picks a tab.
  const tuned: TunedMode =
    tunedChoice ?? ((TUNED_MODES as readonly string[]).includes(chosenMode ?? '') ? (chosenMode as TunedMode) : 'local');

  const write = useCallback(
    async (key: string, value: unknown, patch: Partial<Settings>) => {
      setError(null);
      try {
        await invoke('set_setting', { key, value });
        settings.setValue((cur) => (cur ? { ...cur, ...patch } : cur));
        setVersion((v) => v + 1);
      } catch (e) {
        setError(e);
      }
    },
    [settings],
  );

  if (!s) return <div className="page"><h1>Automatic model choice</h1><ErrorText error={settings.error} /></div>;
  const mode = readMode(s.mode);
  return (
    <div className="page">
      <h1>Automatic model choice</h1>
      <ErrorText error={error} />
      <datalist id="auto-models">
        {(models.value ?? []).map((m) => (
          <option key={m.id} value={m.id} />
        ))}
      </datalist>
      <section className="card">
        <label>
          Mode for all work
          <select
            value={mode}
            onChange={(e) => {
              setTuned(null);
              void write('ziruvevir_mode', e.target.value, { mode: e.target.value });
            }}
          >
            {MODES.map((m) => (
              <option key={m} value={m}>
                {MODE_LABELS[m]}
              </option>
            ))}
          </select>
        </label>
        <p className="muted small" data-testid="auto-rulings">
          Manual is the starting mode: it takes only an installed local model or your default model, so no work goes to a cloud model you did not choose. Local, Economy and Best give agent runs a model on this computer only when it has Lab grade A or B or is a known-good agent model, since an untested model often fails to call tools and the run then does nothing.
        </p>
        <DefaultModel
          stored={typeof s.defaultModel === 'string' ? s.defaultModel : ''}
          models={models.value ?? []}
          focus={route.query.get('field') === 'default_model'}
          onSave={(v) => void write('default_model', v, { defaultModel: v })}
        />
        <h2>Per kind of work</h2>
        {TASKS.map((task) => (
          <TaskRow
            key={task}
            task={task}
            models={models.value}
            setting={readTaskSetting(s.taskModes, task)}
            onChange={(ts) => {
              const next = writeTaskSetting(s.taskModes, task, ts);
              void write('ziruvevir_task_modes', next, { taskModes: next });
            }}
          />
        ))}
      </section>
      <section className="card" aria-label="Preview">
        <h2>Current choice</h2>
        <table className="table">
          <tbody>
            {TASKS.map((task) => {
              const p = preview[task];
              const why = p.pick && p.pick.model === null ? p.pick.why : null;
              return (
                <Fragment key={task}>
                  <tr>
                    <th>{TASK_LABELS[task]}</th>
                    <td>
                      {p.error ? (
                        <ErrorText error={p.error} />
                      ) : p.pick === undefined ? (
                        <span className="muted">…</span>
                      ) : p.pick === null || p.pick.model === null ? (
                        <span className="muted">No model qualifies.</span>
                      ) : (
                        <>
                          <code>{p.pick.model}</code> <span className="muted"><PlaceText text={p.pick.reason} /></span>{' '}
                          <span className="badge">{p.pick.source}</span>
                        </>
                      )}
                    </td>
                  </tr>
                  {why ? (
                    <tr className="why">
                      <td colSpan={2} className="warn small" data-testid={`why-${task}`}>
                        <PlaceText text={why} />
                      </td>
                    </tr>
                  ) : null}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </section>
      <section>
        <div role="tablist" className="row">
          {TUNED_MODES.map((m) => (
            <button key={m} role="tab" aria-selected={tuned === m} className={tuned === m ? 'selected' : ''} onClick={() => setTuned(m)}>
              {MODE_LABELS[m]}
            </button>
          ))}
        </div>
        <ModeTuning
          key={tuned}
          mode={tuned}
          cfg={s.cfg}
          onWrite={(key, value) => {
            const next = writeCfg(s.cfg, tuned, key, value);
            void write('ziruvevir_mode_cfg', next, { cfg: next });
          }}
        />
      </section>
    </div>
  );
}
