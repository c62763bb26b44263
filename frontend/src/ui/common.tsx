import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/bridge';
import { PlaceText } from './places';

export function ErrorText({ error }: { error: unknown }) {
  if (error == null || error === '') return null;
  return (
    <p className="error" role="alert">
      <PlaceText text={errorText(error)} />
    </p>
  );
}

// Loads once on mount and on reload(); keeps the last value while reloading.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const n = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (n !== seq.current) return;
        setValue(v);
        setError(null);
        setLoading(false);
      },
      (e) => {
        if (n !== seq.current) return;
        setError(e);
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    run();
    return () => {
      seq.current++;
    };
  }, [run]);
  return { value, setValue, error, loading, reload: run };
}

export function Badge({ kind, children, title }: { kind: string; children: ReactNode; title?: string }) {
  return (
    <span className={`badge badge-${kind}`} title={title}>
      {children}
    </span>
  );
}

export function ConfirmDialog(props: {
  title: string;
  message: ReactNode;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  confirmTestId?: string;
}) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
  }, []);
  return (
    <div
      className="modal-backdrop"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.onCancel();
        }
      }}
    >
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title">
        <h2 id="confirm-title">{props.title}</h2>
        <div className="modal-body">{props.message}</div>
        <div className="row end">
          <button ref={cancelRef} onClick={props.onCancel}>
            Cancel
          </button>
          <button className="danger" data-testid={props.confirmTestId} onClick={props.onConfirm}>
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function formatBytes(n: number): string {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const m = Math.floor(ms / 60_000);
  return `${m} min ${Math.round((ms % 60_000) / 1000)} s`;
}

// A cost in dollars; '—' when it is not known.
export function money(cost: number | null, partial = false): string {
  if (cost == null) return '—';
  return `$${cost.toFixed(4)}${partial ? ' (partial)' : ''}`;
}

// What toLocaleString() shows, with one formatter for every call: a long
// list formats its times many times faster. Made on first use, as the
// number formatter of ui/text.ts.
let timeFormat: Intl.DateTimeFormat | undefined;

export function formatTime(rfc3339: string): string {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return rfc3339;
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    second: '2-digit',
  });
  return timeFormat.format(d);
}

// Puts text on the clipboard; the page's own copy command where the
// clipboard interface is missing.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the copy command
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(t);
  }, [done]);
  return (
    <button
      type="button"
      className="small copy"
      aria-label={label}
      onClick={() => void copyText(text).then(() => setDone(true))}
    >
      {done ? 'Copied' : 'Copy'}
    </button>
  );
}

export { countText, numberText } from './text';

// The Cancel and Save (or `submit`) buttons at the foot of a form.
export function FormActions({ onCancel, busy = false, submit = 'Save' }: { onCancel: () => void; busy?: boolean; submit?: string }) {
  return (
    <div className="row end">
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="submit" disabled={busy}>
        {submit}
      </button>
    </div>
  );
}
