import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { ModelChoice, RemoteModel } from '../types';
import { Badge } from '../ui/common';
import { PlaceText } from '../ui/places';
import { VirtualList } from '../ui/VirtualList';

export const AUTO = 'auto';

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
        <Badge kind="price" title="The provider's list price. Usage prices calls by your own prices, the built-in table or the OpenRouter list, and says so where none applies.">
          list {price}
        </Badge>
      ) : null}
      {m.tools_hint ? <Badge kind="tools">tools</Badge> : null}
      {m.context_length ? <Badge kind="ctx">{Math.round(m.context_length / 1000)}k ctx</Badge> : null}
    </span>
  );
}

type Entry = { kind: 'auto' } | { kind: 'model'; m: RemoteModel };

export function filterModels(models: readonly RemoteModel[], q: string): RemoteModel[] {
  const s = q.trim().toLowerCase();
  if (!s) return [...models];
  return models.filter(
    (m) => m.id.toLowerCase().includes(s) || (m.provider_name ?? '').toLowerCase().includes(s) || m.source === s,
  );
}

// A searchable list of every model, with Auto first.
export function ModelPicker(props: {
  models: readonly RemoteModel[];
  value: string;
  autoPick: ModelChoice | null;
  onChange: (value: string) => void;
  allowAuto?: boolean;
}) {
  const { models, value, autoPick, onChange } = props;
  const allowAuto = props.allowAuto ?? true;
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  const [active, setActive] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const entries: Entry[] = useMemo(() => {
    const list: Entry[] = filterModels(models, q).map((m) => ({ kind: 'model', m }));
    return allowAuto && !q.trim() ? [{ kind: 'auto' }, ...list] : list;
  }, [models, q, allowAuto]);
  useEffect(() => {
    if (open) inputRef.current?.focus();
  }, [open]);
  useEffect(() => setActive(0), [q]);

  const current = models.find((m) => m.id === value);
  const choose = (e: Entry | undefined) => {
    if (!e) return;
    onChange(e.kind === 'auto' ? AUTO : e.m.id);
    setOpen(false);
    setQ('');
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive((a) => Math.min(entries.length - 1, a + 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      choose(entries[active]);
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      setOpen(false);
    }
  };

  return (
    <div className="picker">
      <button className="picker-button" data-testid="model-picker" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        {value === AUTO ? (
          <span>
            Auto{autoPick ? `: ${autoPick.model}` : ''}
          </span>
        ) : current ? (
          <span>
            {current.label} <ModelBadges m={current} />
          </span>
        ) : (
          <span>{value || 'Choose a model'}</span>
        )}
      </button>
      {value === AUTO && autoPick ? <span className="muted small auto-reason"><PlaceText text={autoPick.reason} /></span> : null}
      {open ? (
        <div className="picker-pop" onKeyDown={onKey}>
          <input
            ref={inputRef}
            placeholder="Filter models"
            aria-label="Filter models"
            value={q}
            onChange={(e) => setQ(e.target.value)}
          />
          {entries.length === 0 ? <p className="muted">No model matches.</p> : null}
          <VirtualList
            label="Models"
            items={entries}
            rowHeight={34}
            activeIndex={active}
            height={Math.min(340, Math.max(34, entries.length * 34))}
            rowKey={(e) => (e.kind === 'auto' ? AUTO : e.m.id)}
            render={(e, i) => (
              <div
                className={`picker-row${i === active ? ' active' : ''}`}
                role="option"
                data-testid="model-option"
                data-model={e.kind === 'auto' ? AUTO : e.m.id}
                aria-selected={i === active}
                onMouseEnter={() => setActive(i)}
                onClick={() => choose(e)}
              >
                {e.kind === 'auto' ? (
                  <span>
                    <strong>Auto</strong> <span className="muted">automatic model choice</span>
                  </span>
                ) : (
                  <span>
                    {e.m.label} <ModelBadges m={e.m} />
                  </span>
                )}
              </div>
            )}
          />
        </div>
      ) : null}
    </div>
  );
}
