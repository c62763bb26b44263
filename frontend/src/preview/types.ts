// The live preview commands' records in their wire forms.

export interface PreviewInfo {
  entry: string | null;
  url: string | null;
  signature: string;
  dev_script: string | null;
}

export interface DevPlan {
  script: string;
  command: string;
  lines: string[];
  npmrc: string[];
  warnings: string[];
  hash: string;
}

export interface DevStatus {
  running: boolean;
  command: string;
  url: string | null;
  lines: string[];
  next: number;
  exit_code: number | null;
  exited: boolean;
}

export interface ShotInfo {
  path: string;
  data_url: string;
  taken_at: number;
  console: string[];
}
