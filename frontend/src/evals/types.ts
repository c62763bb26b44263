// The evaluation commands' records in their wire forms.

export interface SuiteInfo {
  name: string;
  version: number;
  source: string; // "core" or the suite file's path
  tasks: { id: string; title: string }[];
  error: string | null;
}

export interface TaskResult {
  task_id: string;
  title: string;
  status: string; // pass, fail, error, timeout
  run_id: string | null;
  duration_ms: number;
  steps: number;
  tool_calls: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  stage: string;
  check_output: string;
  error: string | null;
  workspace: string | null;
}

export interface EvalTotals {
  passed: number;
  total: number;
  pass_rate: number;
  duration_ms: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  cost_partial: boolean;
}

export interface EvalRun {
  id: string;
  suite: string;
  suite_version: number;
  model: string;
  harness: string;
  label: string;
  app_version: string;
  started_at: string;
  finished_at: string | null;
  state: string; // running, done, stopped
  results: TaskResult[];
  totals: EvalTotals;
}

export type EvalEvent =
  | { type: 'begin'; run: EvalRun }
  | { type: 'task_start'; index: number; task_id: string; run_id: string }
  | { type: 'task_done'; index: number; result: TaskResult }
  | { type: 'finished'; run: EvalRun };

export interface EvalHead {
  id: string;
  label: string;
  model: string;
  harness: string;
  started_at: string;
  totals: EvalTotals;
}

export interface TaskDiff {
  task_id: string;
  title: string;
  a_status: string | null;
  b_status: string | null;
  change: 'regressed' | 'error' | 'fixed' | 'only_a' | 'only_b' | 'same_fail' | 'same_pass';
  duration_delta_ms: number | null;
  tokens_delta: number | null;
  cost_delta: number | null;
}

export interface Comparison {
  a: EvalHead;
  b: EvalHead;
  tasks: TaskDiff[];
  regressions: number;
  fixes: number;
  shared_tasks: number;
  shared_pass_rate_a: number;
  shared_pass_rate_b: number;
  pass_rate_delta: number;
  median_duration_a_ms: number;
  median_duration_b_ms: number;
  median_duration_delta_ms: number;
  tokens_delta: number;
  cost_delta: number | null;
}

export interface HarnessInfo {
  harness: string;
  name: string;
  installed: boolean;
  path: string | null;
}

export interface TaskDraft {
  id: string;
  title: string;
  objective: string;
  check: string;
  files: Record<string, string>;
}

export interface Prefill {
  draft: TaskDraft;
  warnings: string[];
}

export interface ProjectFile {
  path: string;
  secret: boolean;
}

export interface CheckResult {
  passed: boolean;
  exit: number | null;
  output: string;
}

export interface SaveResult {
  path: string;
  tasks: number;
}
