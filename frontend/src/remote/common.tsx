// Pieces every phone view shares: the transport in context, loading a route,
// the access levels, the event texts and the sanitised Markdown.
import { createContext, memo, useCallback, useContext, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { renderMarkdown } from '../markdown/render';
import { navigate } from '../router';
import type { AgentSessionSummary } from '../agents/records';
import { ACCESS_LEVELS, type Access } from '../harness/harness';
import { PhoneError, type PhoneTransport } from './transport';
import { countText, numberText } from '../ui/text';

// A view of "/remote", named by "?view=" and its parameters.
export function go(view: string, params: Record<string, string> = {}): void {
  navigate(view === 'home' ? '/remote' : `/remote?${new URLSearchParams({ view, ...params }).toString()}`);
}

export const PhoneContext = createContext<PhoneTransport | null>(null);

export function usePhone(): PhoneTransport {
  const t = useContext(PhoneContext);
  if (!t) throw new Error('No phone transport.');
  return t;
}

export function errorText(e: unknown): string {
  if (e instanceof PhoneError || e instanceof Error) return e.message;
  return String(e);
}

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  reload: () => void;
}

// GET `path` now and, with `everyMs`, again while the view is shown.
export function useGet<T>(path: string | null, everyMs?: number): Loaded<T> {
  const api = usePhone();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  useEffect(() => {
    if (!path) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = () => {
      api.request<T>('GET', path).then(
        (d) => {
          if (!live) return;
          setData(d);
          setError(null);
        },
        (e) => live && setError(errorText(e)),
      ).finally(() => {
        if (live && everyMs) timer = setTimeout(load, everyMs);
      });
    };
    load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [api, path, everyMs, tick]);
  return { data, error, reload };
}

// An action's busy flag and its error sentence.
export function useAction(): {
  busy: boolean;
  error: string | null;
  run: <T>(work: () => Promise<T>) => Promise<T | undefined>;
  setError: (e: string | null) => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async <T,>(work: () => Promise<T>) => {
    setBusy(true);
    setError(null);
    try {
      return await work();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, setError };
}

export function ErrorLine({ text, testId }: { text: string | null; testId?: string }) {
  if (!text) return null;
  return (
    <p className="ph-error" role="alert" data-testid={testId}>
      {text}
    </p>
  );
}

export { ACCESS_LEVELS, type Access };
export const ACCESS_LABELS: Record<Access, string> = {
  read_only: 'Read only',
  ask: 'Ask before changes',
  auto: 'Automatic',
};

// The levels a phone may offer under the computer's ceiling.
export function accessUpTo(ceiling: string | null | undefined): Access[] {
  const top = ACCESS_LEVELS.indexOf(ceiling as Access);
  return ACCESS_LEVELS.slice(0, (top < 0 ? ACCESS_LEVELS.indexOf('ask') : top) + 1);
}

export const FINAL_STATES = ['done', 'failed', 'stopped', 'interrupted'];

// The phone's run rows carry every field of the summary.
export type Summary = Required<AgentSessionSummary>;

export type AgentEvent = { type: string; [key: string]: unknown };

export interface EventView {
  kind: string;
  title: string;
  body?: string;
  markdown?: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : JSON.stringify(v));

// One event as text; only assistant text is Markdown.
export function eventView(ev: AgentEvent): EventView {
  switch (ev.type) {
    case 'status':
      return { kind: 'status', title: `Status: ${str(ev.state)}` };
    case 'thinking':
      return { kind: 'thinking', title: 'Thinking', body: str(ev.text) };
    case 'assistant_text':
      return { kind: 'assistant', title: 'Agent', markdown: str(ev.text) };
    case 'tool_call':
      return { kind: 'tool', title: `${str(ev.name)}: ${str(ev.summary)}`, body: JSON.stringify(ev.args ?? null, null, 2) };
    case 'tool_result':
      return { kind: ev.ok ? 'tool' : 'tool-failed', title: `${ev.ok ? 'Done' : 'Failed'}: ${str(ev.summary)}`, body: str(ev.output) };
    case 'approval_request':
      return { kind: 'approval', title: `Asks to use ${str(ev.tool)}`, body: str(ev.preview) };
    case 'approval_resolved':
      return { kind: 'approval', title: ev.allowed ? 'Allowed' : 'Denied' };
    case 'file_changed':
      return { kind: 'file', title: `${str(ev.kind)} ${str(ev.path)}` };
    case 'note':
      return { kind: 'note', title: str(ev.text) };
    case 'context': {
      const items = Array.isArray(ev.items) ? (ev.items as Record<string, unknown>[]) : [];
      const lines = items.map((i) => `${str(i.kind)} ${str(i.name)}${i.detail ? ` (${str(i.detail)})` : ''}: ${countText(Number(i.tokens) || 0, 'token')}`);
      return { kind: 'context', title: `Context: ${countText(Number(ev.total) || 0, 'token')}${ev.window ? ` of ${numberText(Number(ev.window) || 0)}` : ''}`, body: [str(ev.note), ...lines].filter(Boolean).join('\n') };
    }
    case 'error':
      return { kind: 'error', title: `Error: ${str(ev.message)}` };
    case 'done':
      return { kind: 'done', title: `Finished after ${countText(Number(ev.steps) || 0, 'step')}`, body: str(ev.summary) };
    default:
      return { kind: 'other', title: str(ev.type) || 'Event', body: JSON.stringify(ev) };
  }
}

// Model text, sanitised; links open outside the app.
export const PhoneMarkdown = memo(function PhoneMarkdown({ text, testId }: { text: string; testId?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  const onClick = (e: MouseEvent<HTMLElement>) => {
    const a = (e.target as HTMLElement).closest?.('a');
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (/^(https?:|mailto:|tel:)/.test(href)) window.open(href, '_blank', 'noopener,noreferrer');
  };
  return <div className="md ph-md" data-testid={testId} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
});

export const EventRow = memo(function EventRow({ ev }: { ev: AgentEvent }) {
  const v = eventView(ev);
  return (
    <li className={`ph-event ph-event-${v.kind}`} data-testid="run-event">
      <div className="ph-event-title">{v.title}</div>
      {v.markdown !== undefined ? <PhoneMarkdown text={v.markdown} /> : null}
      {v.body ? <pre className="ph-pre">{v.body}</pre> : null}
    </li>
  );
});

// The newest value of `value` for callbacks that outlive a render.
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
