// The model arena's run and its log record, kept above the pages.
import { Channel, errorText, invoke } from '../bridge/bridge';
import { ReplyStream } from '../chat/stream';
import { newId, Store } from './store';

export type ArenaEvent =
  | { type: 'start'; index: number; model: string }
  | { type: 'token'; index: number; text: string }
  | { type: 'done'; index: number; seconds: number; tokens_per_second: number; tokens: number; first_token: number }
  | { type: 'error'; index: number; message: string }
  | { type: 'finished'; cancelled: boolean };

export type PaneState = 'waiting' | 'streaming' | 'done' | 'error' | 'cancelled';

export interface Pane {
  model: string;
  stream: ReplyStream;
  state: PaneState;
  seconds: number;
  tokens_per_second: number;
  tokens: number;
  first_token: number;
  error: string | null;
}

export interface ArenaRun {
  runId: string;
  prompt: string;
  panes: Pane[];
  running: boolean;
  cancelling: boolean;
  cancelled: boolean;
  error: string | null;
}

export interface LogEntry {
  model: string;
  text: string;
  state: string;
  seconds: number;
  tokens_per_second: number;
}

export interface ArenaRecord {
  id: string;
  at: string;
  prompt: string;
  entries: LogEntry[];
  winner: string | null;
}

export const arenaRun = new Store<ArenaRun | null>(null);

const NO_METRICS = { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: null };

function pane(model: string): Pane {
  return { model, stream: new ReplyStream(), state: 'waiting', seconds: 0, tokens_per_second: 0, tokens: 0, first_token: 0, error: null };
}

export function applyArenaEvent(run: ArenaRun, ev: ArenaEvent): ArenaRun {
  if (ev.type === 'finished') {
    const panes = run.panes.map((p) => (p.state === 'waiting' || p.state === 'streaming' ? { ...p, state: 'cancelled' as const } : p));
    return { ...run, panes, running: false, cancelled: ev.cancelled };
  }
  const panes = [...run.panes];
  const p = panes[ev.index];
  if (!p) return run;
  switch (ev.type) {
    case 'start':
      panes[ev.index] = { ...p, state: 'streaming' };
      break;
    case 'token':
      p.stream.handle({ type: 'token', text: ev.text });
      return run;
    case 'done':
      p.stream.handle({ type: 'done', metrics: NO_METRICS });
      // An answer the cancel cut short counts as cancelled.
      panes[ev.index] = {
        ...p,
        state: run.cancelling ? 'cancelled' : 'done',
        seconds: ev.seconds,
        tokens_per_second: ev.tokens_per_second,
        tokens: ev.tokens,
        first_token: ev.first_token,
      };
      break;
    case 'error':
      p.stream.fail(ev.message);
      panes[ev.index] = { ...p, state: 'error', error: ev.message };
      break;
  }
  return { ...run, panes };
}

// The models as the core keeps them: trimmed, blanks dropped.
export function keptModels(models: readonly string[]): string[] {
  return models.map((m) => m.trim()).filter(Boolean);
}

export function startArena(models: string[], prompt: string): void {
  const runId = newId();
  const kept = keptModels(models);
  arenaRun.set({ runId, prompt, panes: kept.map(pane), running: true, cancelling: false, cancelled: false, error: null });
  const update = (f: (r: ArenaRun) => ArenaRun) => arenaRun.set((cur) => (cur && cur.runId === runId ? f(cur) : cur));
  const ch = new Channel<ArenaEvent>((ev) => update((r) => applyArenaEvent(r, ev)));
  invoke('arena_run', { runId, models: kept, prompt, onEvent: ch }).then(
    () => ch.close(),
    (e) => {
      ch.close();
      update((r) => ({ ...r, running: false, error: errorText(e), panes: [] }));
    },
  );
}

export function cancelArena(): void {
  const run = arenaRun.get();
  if (!run?.running) return;
  arenaRun.set({ ...run, cancelling: true });
  void invoke('arena_cancel', { runId: run.runId });
}

const ENTRY_STATE: Record<PaneState, string> = { waiting: 'cancelled', streaming: 'cancelled', done: 'done', error: 'error', cancelled: 'cancelled' };

// The log record of a finished run, with the winner the user picked.
export function arenaRecord(run: ArenaRun, winner: string | null, at: Date, id: string): ArenaRecord {
  return {
    id,
    at: at.toISOString(),
    prompt: run.prompt,
    entries: run.panes.map((p) => ({
      model: p.model,
      text: p.state === 'error' ? (p.error ?? '') : p.stream.answer,
      state: ENTRY_STATE[p.state],
      seconds: p.seconds,
      tokens_per_second: p.tokens_per_second,
    })),
    winner,
  };
}
