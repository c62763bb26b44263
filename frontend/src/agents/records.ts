// The records of agent runs, their review and the approvals queue, as the
// commands answer them.

import type { Access } from '../harness/harness';

export type { Access };

export interface AgentSessionSummary {
  id: string;
  objective: string;
  model: string;
  project_path: string;
  access: Access;
  state: string;
  steps: number;
  tool_calls: number;
  started_at: string;
  last_action?: string | null;
  harness?: string;
  resumed_from?: string | null;
  resumed_into?: string | null;
  stage?: string;
}

export interface ClearResult {
  deleted: number;
  skipped: { id: string; reason: string }[];
}

export interface HunkLine {
  kind: '+' | '-' | ' ';
  text: string;
}

export interface Hunk {
  id: number;
  hash: string;
  header: string;
  new_start: number;
  lines: HunkLine[];
}

export interface FileReview {
  path: string;
  kind: 'modified' | 'added' | 'deleted' | 'untracked';
  binary: boolean;
  hunks: Hunk[];
}

export interface Review {
  files: FileReview[];
  in_place: boolean;
  note: string | null;
}

export interface Undone {
  path: string;
  hunk: number;
  deleted_file: boolean;
}

export interface ApprovalItem {
  id: string;
  kind: 'agent' | 'gate' | 'shell';
  source: string;
  tool: string;
  summary: string;
  detail: string;
  since: string;
  session_id: string | null;
  approval_id: string | null;
  run_id: string | null;
  node_id: string | null;
}

export interface FlightStep {
  index: number;
  seq: number;
  at: string;
  offset_ms: number;
  kind: 'text' | 'tool' | 'approval' | 'file' | 'note' | 'error' | 'done';
  label: string;
  ok: boolean | null;
  duration_ms: number | null;
  files_so_far: number;
  input_tokens_so_far: number;
  output_tokens_so_far: number;
  cost_so_far: number | null;
  stage: string;
  detail: string | null;
}

export interface Flight {
  steps: FlightStep[];
  started_at: string;
  duration_ms: number;
  first_failure: number | null;
  slowest: number | null;
  totals: {
    tool_calls: number;
    failed_tools: number;
    files: number;
    input_tokens: number;
    output_tokens: number;
    cost: number | null;
    cost_partial: boolean;
  };
}

// The first words of the sentence `review_undo_hunk` answers when the undo
// would delete a whole new file and needs the user's confirmation.
export const DELETE_QUESTION = 'Undoing this hunk deletes ';
