// The evaluations page's logic apart from its view: the live rows of a run
// from its channel events, the request that starts one, and the figures the
// page shows.
import { countText, money } from '../ui/common';
import type { EvalEvent, EvalRun, EvalTotals, SuiteInfo, TaskResult } from './types';

export interface LiveRow {
  task_id: string;
  title: string;
  state: 'waiting' | 'running' | 'finished';
  result: TaskResult | null;
}

export interface Live {
  run: EvalRun | null;
  rows: LiveRow[];
  finished: boolean;
}

// The rows of the tasks the run was started with, all waiting.
export function startLive(suite: SuiteInfo, taskIds: string[]): Live {
  return {
    run: null,
    rows: suite.tasks.filter((t) => taskIds.includes(t.id)).map((t) => ({ task_id: t.id, title: t.title, state: 'waiting', result: null })),
    finished: false,
  };
}

// One channel event applied; the index counts the run's tasks from 0.
export function applyEvent(live: Live, event: EvalEvent): Live {
  const rows = live.rows.slice();
  switch (event.type) {
    case 'begin':
      return { ...live, run: event.run };
    case 'task_start':
      if (rows[event.index]) rows[event.index] = { ...rows[event.index], state: 'running' };
      return { ...live, rows };
    case 'task_done': {
      const row = rows[event.index] ?? { task_id: event.result.task_id, title: event.result.title, state: 'finished', result: null };
      rows[event.index] = { ...row, state: 'finished', result: event.result };
      const run = live.run ? { ...live.run, results: [...live.run.results, event.result] } : live.run;
      return { ...live, run, rows };
    }
    case 'finished':
      return { ...live, run: event.run, finished: true };
  }
}

export function evalRequest(suite: SuiteInfo, taskIds: string[], harness: string, model: string, label: string) {
  const all = taskIds.length === suite.tasks.length;
  return {
    model,
    harness,
    suite_path: suite.source === 'core' ? null : suite.source,
    task_ids: all ? null : taskIds,
    label,
  };
}

export function percent(rate: number): string {
  return `${Math.round(rate * 100)}%`;
}

export function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(1)} s`;
}

export function totalsText(t: EvalTotals): string {
  return `${t.passed}/${t.total} passed (${percent(t.pass_rate)}) · ${seconds(t.duration_ms)} · ${countText(t.input_tokens + t.output_tokens, 'token')} · ${money(t.cost, t.cost_partial)}`;
}

// The last lines of a check's output.
export function tail(text: string, lines = 6): string {
  const all = text.trimEnd().split('\n');
  return all.slice(-lines).join('\n');
}

// Pass rates of a suite's stored runs, oldest first, for the chart.
export function passRates(runs: readonly EvalRun[], suite: string): { id: string; label: string; rate: number }[] {
  return runs
    .filter((r) => r.suite === suite && r.totals.total > 0)
    .slice()
    .reverse()
    .map((r) => ({ id: r.id, label: r.label || r.model, rate: r.totals.pass_rate }));
}

// Whether the harness runs its own commands outside the sandbox.
export function external(harness: string): boolean {
  return harness !== 'vessric';
}
