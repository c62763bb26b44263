import { Channel, errorText, invoke } from '../bridge/bridge';
import type { PullEvent } from '../types';

export interface PullState {
  name: string;
  phase: 'pulling' | 'done' | 'error';
  status: string;
  completed: number | null;
  total: number | null;
  message: string | null;
}

export function pullStart(name: string): PullState {
  return { name, phase: 'pulling', status: 'Starting…', completed: null, total: null, message: null };
}

// An "error" may still follow "done" (a cancel or a stall before the stream
// closed), so the last event decides.
export function pullStep(s: PullState, ev: PullEvent): PullState {
  if (s.phase === 'error') return s;
  switch (ev.type) {
    case 'progress':
      return { ...s, status: ev.status, completed: ev.completed, total: ev.total };
    case 'done':
      return { ...s, phase: 'done', status: 'success', message: null };
    case 'error':
      return { ...s, phase: 'error', message: ev.message };
  }
}

export function pullPercent(s: PullState): number | null {
  if (s.phase === 'done') return 100;
  if (s.completed == null || !s.total) return null;
  return Math.min(100, (s.completed / s.total) * 100);
}

// Runs pull_model; reports every state change. Resolves when the command has
// answered (after its last event).
export async function runPull(name: string, onState: (s: PullState) => void): Promise<PullState> {
  let state = pullStart(name);
  onState(state);
  const channel = new Channel<PullEvent>((ev) => {
    state = pullStep(state, ev);
    onState(state);
  });
  try {
    await invoke<null>('pull_model', { name, onProgress: channel });
  } catch (e) {
    state = pullStep(state, { type: 'error', message: errorText(e) });
    onState(state);
  } finally {
    channel.close();
  }
  return state;
}

export function cancelPull(name: string): Promise<null> {
  return invoke<null>('cancel_pull', { name });
}
