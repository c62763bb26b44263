import type { AutoMode, ModeCfg, TaskKind } from '../types';

export const MODES: readonly AutoMode[] = ['local', 'economy', 'best', 'free', 'manual'];
export const TUNED_MODES = ['local', 'economy', 'best', 'free'] as const;
export type TunedMode = (typeof TUNED_MODES)[number];
export const TASKS: readonly TaskKind[] = ['chat', 'agent', 'draft'];

// The kinds of work as the page names them.
export const TASK_LABELS: Record<TaskKind, string> = {
  chat: 'Chat',
  agent: 'Agent runs',
  draft: 'Drafts',
};

export const MODE_LABELS: Record<AutoMode, string> = {
  local: 'Local',
  economy: 'Economy',
  best: 'Best',
  free: 'Free',
  manual: 'Manual',
};

export type TaskSetting = { kind: 'global' } | { kind: 'mode'; mode: AutoMode } | { kind: 'pin'; model: string };

// The global mode as the core reads it: a known word, else Manual.
export function readMode(v: unknown): AutoMode {
  const s = typeof v === 'string' ? v.trim() : '';
  return (MODES as readonly string[]).includes(s) ? (s as AutoMode) : 'manual';
}

export function readTaskSetting(modes: unknown, task: TaskKind): TaskSetting {
  if (!modes || typeof modes !== 'object' || Array.isArray(modes)) return { kind: 'global' };
  const v = (modes as Record<string, unknown>)[task];
  if (typeof v !== 'string') return { kind: 'global' };
  const t = v.trim();
  if (t.startsWith('model:') && t.slice(6).trim()) return { kind: 'pin', model: t.slice(6).trim() };
  if ((MODES as readonly string[]).includes(t)) return { kind: 'mode', mode: t as AutoMode };
  return { kind: 'global' };
}

// A new ziruvevir_task_modes object; other keys are kept.
export function writeTaskSetting(modes: unknown, task: TaskKind, s: TaskSetting): Record<string, unknown> {
  const out: Record<string, unknown> =
    modes && typeof modes === 'object' && !Array.isArray(modes) ? { ...(modes as Record<string, unknown>) } : {};
  if (s.kind === 'global') delete out[task];
  else if (s.kind === 'mode') out[task] = s.mode;
  else out[task] = `model:${s.model.trim()}`;
  return out;
}

export const BOOL_DEFAULTS: Record<string, boolean> = {
  require_tools_chat: false,
  allow_remote: false,
  rank_by_speed: false,
  include_unpriced: true,
  local_providers_free: true,
  evals_first: true,
  allow_cloud: true,
  busy_local: true,
  allow_logging: true,
};

export const MODE_BOOLS: Record<TunedMode, { key: string; label: string }[]> = {
  local: [
    { key: 'allow_remote', label: 'Count models of a local model server on another computer' },
    { key: 'rank_by_speed', label: 'Rank faster models first' },
  ],
  economy: [
    { key: 'include_unpriced', label: 'Include cloud models without a price' },
    { key: 'local_providers_free', label: 'Count providers on this computer as free' },
  ],
  best: [{ key: 'evals_first', label: 'Rank evaluated models by pass rate alone' }],
  free: [
    { key: 'allow_logging', label: 'Allow ":free" models (the provider may log prompts)' },
    { key: 'busy_local', label: 'Use a local model when free models are busy' },
  ],
};

export const COMMON_BOOLS = [
  { key: 'allow_cloud', label: 'Cloud models may be chosen' },
  { key: 'require_tools_chat', label: 'Chats also need a model that can call tools' },
];

export function modeCfg(all: unknown, mode: TunedMode): ModeCfg {
  if (!all || typeof all !== 'object' || Array.isArray(all)) return {};
  const v = (all as Record<string, unknown>)[mode];
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as ModeCfg) : {};
}

export function cfgBool(cfg: ModeCfg, key: string): boolean {
  const v = cfg[key];
  return typeof v === 'boolean' ? v : BOOL_DEFAULTS[key];
}

// A new ziruvevir_mode_cfg with one field of one mode changed; undefined
// removes the field (its default applies).
export function writeCfg(all: unknown, mode: TunedMode, key: string, value: unknown): Record<string, unknown> {
  const out: Record<string, unknown> =
    all && typeof all === 'object' && !Array.isArray(all) ? { ...(all as Record<string, unknown>) } : {};
  const cfg: Record<string, unknown> = { ...modeCfg(all, mode) };
  if (value === undefined) delete cfg[key];
  else cfg[key] = value;
  out[mode] = cfg;
  return out;
}

export function listText(v: unknown): string {
  return Array.isArray(v) ? v.filter((x) => typeof x === 'string').join('\n') : '';
}

export function parseList(text: string): string[] | undefined {
  const l = text
    .split('\n')
    .map((s) => s.trim())
    .filter(Boolean);
  return l.length ? l : undefined;
}
