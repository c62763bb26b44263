// The agent arena's records, its run kept above the pages, and the patch split
// into files for the diff viewer.
import { Channel, errorText, invoke } from '../bridge/bridge';
import type { HarnessId } from '../harness/harness';
import { Store } from '../lab/store';

export interface Verify {
  ok: boolean;
  exit: number | null;
  output_tail: string;
}

export interface FileStat {
  path: string;
  added: number;
  removed: number;
}

export interface DiffStats {
  files: number;
  added: number;
  removed: number;
  per_file: FileStat[];
}

export type ContenderStatus = 'waiting' | 'running' | 'done' | 'error' | 'failed' | 'timeout' | 'stopped';

export interface Contender {
  n: number;
  harness: HarnessId;
  model: string;
  run_id: string | null;
  worktree: string;
  admin_dir: string;
  common_dir: string;
  local: boolean;
  status: ContenderStatus;
  duration_ms: number;
  steps: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  cost_partial: boolean;
  stage: string;
  verify: Verify | null;
  diff_stats: DiffStats;
  patch_truncated: boolean;
  nested_repos: string[];
  filtered_paths: string[];
  error: string | null;
}

export type ArenaState = 'running' | 'done' | 'stopped' | 'accepted' | 'discarded';

export interface Arena {
  id: string;
  project_root: string;
  objective: string;
  verify: string | null;
  base_commit: string;
  head_at_start: string;
  dirty_at_start: boolean;
  created_at: string;
  state: ArenaState;
  accepted: number | null;
  cleanup_error: string | null;
  contenders: Contender[];
}

export interface ContenderReq {
  harness: HarnessId;
  model: string;
}

export interface ArenaRequest {
  project_path: string;
  objective: string;
  verify: string | null;
  timeout_min: number;
  contenders: ContenderReq[];
}

export const STAGES = ['planned', 'changed', 'built', 'tested', 'verified'] as const;

export const TIME_LIMIT = { min: 5, max: 60, initial: 20 };

export interface LiveArena {
  arena: Arena | null;
  running: boolean;
  error: string | null;
  // When each contender was first seen running, by its number (page clock).
  since: Record<number, number>;
}

export const liveArena = new Store<LiveArena>({ arena: null, running: false, error: null, since: {} });

type ArenaEvent = { type: 'update' | 'finished'; arena: Arena };

function seen(since: Record<number, number>, a: Arena, now: number): Record<number, number> {
  let next = since;
  for (const c of a.contenders)
    if (c.status === 'running' && next[c.n] === undefined) next = { ...next, [c.n]: now };
  return next;
}

export function applyArenaUpdate(live: LiveArena, ev: ArenaEvent, now: number): LiveArena {
  return { ...live, arena: ev.arena, running: ev.type !== 'finished', since: seen(live.since, ev.arena, now) };
}

export async function startAgentArena(req: ArenaRequest): Promise<void> {
  liveArena.set({ arena: null, running: true, error: null, since: {} });
  let id: string | null = null;
  const ch = new Channel<ArenaEvent>((ev) => {
    liveArena.set((cur) => (id === null || ev.arena.id === id ? applyArenaUpdate(cur, ev, Date.now()) : cur));
    if (ev.type === 'finished') ch.close();
  });
  try {
    id = await invoke<string>('agent_arena_start', { req, onEvent: ch });
  } catch (e) {
    ch.close();
    liveArena.set({ arena: null, running: false, error: errorText(e), since: {} });
  }
}

export function stopAgentArena(): void {
  const a = liveArena.get().arena;
  if (a) void invoke('agent_arena_stop', { id: a.id });
}

export interface PatchFile {
  path: string;
  text: string;
  binary: boolean;
}

// A patch of git's "diff --binary" split at its file headers.
export function splitPatch(patch: string): PatchFile[] {
  const files: PatchFile[] = [];
  const starts: number[] = [];
  const re = /^diff --git /gm;
  let m: RegExpExecArray | null;
  while ((m = re.exec(patch))) starts.push(m.index);
  for (let i = 0; i < starts.length; i++) {
    const text = patch.slice(starts[i], i + 1 < starts.length ? starts[i + 1] : patch.length);
    const header = text.slice(0, text.indexOf('\n') === -1 ? text.length : text.indexOf('\n'));
    const plus = /^\+\+\+ b\/(.*)$/m.exec(text);
    const named = / b\/(.*)$/.exec(header);
    const path = plus ? plus[1] : named ? named[1] : header.slice('diff --git '.length);
    const binary = /^GIT binary patch$/m.test(text) || /^Binary files .* differ$/m.test(text);
    files.push({ path, text, binary });
  }
  return files;
}

// Absolute paths in a sentence, for copying.
export function pathsIn(sentence: string): string[] {
  const found = sentence.match(/(?:^|[\s(“"'])(\/[^\s,;:"'”)]+)/g) ?? [];
  return [...new Set(found.map((p) => p.replace(/^[\s(“"']/, '').replace(/\.$/, '')))];
}

export function isFinal(state: ArenaState): boolean {
  return state === 'accepted' || state === 'discarded';
}
