// The ship commands' records in their wire forms.

export interface ShipSource {
  project_path: string;
  run_id: string | null;
  hint_paths: string[];
  task: string | null;
  branch: string | null;
}

export interface ShipPr {
  number: number;
  url: string;
  is_draft: boolean;
  state: string;
  base: string;
}

export interface ShipRecord {
  id: number;
  run_key: string;
  root: string;
  branch: string;
  commit_sha: string;
  files: string[];
  message: string;
  pushed_sha: string | null;
  pr_url: string | null;
  pr_number: number | null;
  pr_draft: boolean;
  at: string;
  via: string;
}

export interface ShipFileRow {
  path: string;
  kind: string;
  staged: boolean;
  from_run: boolean;
}

export interface ShipInfo {
  root: string;
  branch: string | null;
  default_branch: string;
  suggested_branch: string;
  remote: { name: string; url: string; display: string } | null;
  gh: { installed: boolean; authed: boolean; hint: string | null } | null;
  files: ShipFileRow[];
  recorded: boolean;
  bases: string[];
  amend: { sha: string; subject: string } | null;
  amend_note: string | null;
  repo: string | null;
  text_model: string | null;
  text_model_cloud: boolean;
  existing_pr: ShipPr | null;
  records: ShipRecord[];
  task: string;
}

export interface ShipDraft {
  commit_message: string;
  pr_title: string;
  pr_body: string;
  source: 'model' | 'template';
  note: string | null;
}

export type ShipAction = 'commit' | 'push' | 'pr';

export interface ShipReq {
  project_path: string;
  run_id: string | null;
  files: string[];
  branch: string;
  base: string;
  message: string;
  pr_title: string;
  pr_body: string;
  draft: boolean;
  action: ShipAction;
  amend: boolean;
}

// The plan is handed back to `ship_execute` exactly as `ship_plan` wrote it.
export interface ShipPlan {
  root: string;
  branch: string;
  new_branch: boolean;
  files: string[];
  commit: boolean;
  amend: boolean;
  push: boolean;
  force_with_lease: boolean;
  pr: 'none' | 'create' | 'update';
  summary: string;
  hash: string;
  [member: string]: unknown;
}

export interface ShipStep {
  name: 'commit' | 'push' | 'pr';
  state: 'done' | 'skipped' | 'failed' | 'pending';
  detail: string;
}

export interface ShipOutcome {
  steps: ShipStep[];
  commit_sha: string | null;
  pr: ShipPr | null;
  error: string | null;
}
