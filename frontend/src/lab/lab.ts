// The model lab's records and its probe run, kept above the pages.
import { Channel, errorText, invoke } from '../bridge/bridge';
import { newId, Store } from './store';

export interface LabResult {
  tool_call: string;
  tokens_per_second: number;
  first_token: number;
  context: number;
  tested: string;
  grade: string;
}

export interface LabSnapshot {
  results: Record<string, LabResult>;
  history: { model: string; result: LabResult }[];
}

export type LabEvent =
  | { type: 'started'; model: string; index: number; total: number }
  | { type: 'result'; model: string; result: LabResult }
  | { type: 'failed'; model: string; error: string }
  | { type: 'finished'; cancelled: boolean };

export interface ProbeRun {
  runId: string;
  total: number;
  index: number; // of the model being probed, from 0
  current: string | null;
  outcomes: ({ model: string; result: LabResult } | { model: string; error: string })[];
  running: boolean;
  cancelled: boolean;
  error: string | null;
}

export const probeRun = new Store<ProbeRun | null>(null);

export function applyLabEvent(run: ProbeRun, ev: LabEvent): ProbeRun {
  switch (ev.type) {
    case 'started':
      return { ...run, index: ev.index, total: ev.total, current: ev.model };
    case 'result':
      return { ...run, outcomes: [...run.outcomes, { model: ev.model, result: ev.result }] };
    case 'failed':
      return { ...run, outcomes: [...run.outcomes, { model: ev.model, error: ev.error }] };
    case 'finished':
      return { ...run, running: false, cancelled: ev.cancelled, current: null };
  }
}

export function startProbe(models: string[]): void {
  const runId = newId();
  probeRun.set({ runId, total: models.length, index: 0, current: null, outcomes: [], running: true, cancelled: false, error: null });
  const update = (f: (r: ProbeRun) => ProbeRun) => probeRun.set((cur) => (cur && cur.runId === runId ? f(cur) : cur));
  const ch = new Channel<LabEvent>((ev) => update((r) => applyLabEvent(r, ev)));
  invoke('lab_run', { runId, models, onEvent: ch }).then(
    () => ch.close(),
    (e) => {
      ch.close();
      update((r) => ({ ...r, running: false, error: errorText(e) }));
    },
  );
}

export function cancelProbe(): void {
  const run = probeRun.get();
  if (run?.running) void invoke('lab_cancel', { runId: run.runId });
}

export const GRADE_KIND: Record<string, string> = { A: 'ok', B: 'local', C: 'warn', F: 'error' };

export function gradeKind(grade: string): string {
  return GRADE_KIND[grade] ?? 'error';
}
