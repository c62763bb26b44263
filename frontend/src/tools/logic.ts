// Records of the tool-server and skills commands, and the page's pure rules.

export type ServerStatus = 'idle' | 'connecting' | 'ok' | 'failed';

export interface ToolView {
  name: string;
  description: string;
  schema_summary: string;
  input_schema: unknown;
}

export interface ServerView {
  name: string;
  command: string;
  args: string[];
  env_keys: string[];
  enabled: boolean;
  trusted: boolean;
  status: ServerStatus;
  info: string;
  error: string | null;
  tools: ToolView[];
  log: string[];
}

export interface ToolOutput {
  text: string;
  is_error: boolean;
}

export interface ImportReport {
  label: string;
  path: string;
  added: string[];
  existing: string[];
  skipped: string[];
  error: string | null;
}

export interface McpPaths {
  config: string;
  claude_desktop: string;
  claude_code: string;
}

export interface SkillRow {
  id: string;
  name: string;
  description: string;
  dir: string;
  source: string;
}

export interface SkillsList {
  skills: SkillRow[];
  include_claude: boolean;
  vessric_dir: string;
  claude_dir: string;
}

export interface SkillFile {
  text: string;
  truncated: boolean;
  files: string[];
}

// The value the core keeps for an environment variable the page does not hold.
export const MASK = '\u2022\u2022\u2022\u2022';

// Time limits of the core: start and listing on connect, and a tool call.
export const HANDSHAKE_SECONDS = 20;
export const LISTING_SECONDS = 20;
export const CALL_SECONDS = 120;
export const LOG_LINES = 300;
export const POLL_MS = 2000;

export interface EnvRow {
  key: string;
  value: string;
}

export interface ServerDraft {
  original: string | null;
  name: string;
  command: string;
  args: string;
  env: EnvRow[];
}

export function newDraft(): ServerDraft {
  return { original: null, name: '', command: '', args: '', env: [] };
}

// An edit starts from the row: stored values stay masked unless changed.
export function draftOf(s: ServerView): ServerDraft {
  return {
    original: s.name,
    name: s.name,
    command: s.command,
    args: s.args.join('\n'),
    env: s.env_keys.map((key) => ({ key, value: MASK })),
  };
}

// The `server` argument of mcp_save_server for a draft.
export function serverInput(d: ServerDraft): Record<string, unknown> {
  const env: Record<string, string> = {};
  for (const row of d.env) if (row.key.trim()) env[row.key] = row.value;
  const input: Record<string, unknown> = {
    name: d.name,
    command: d.command,
    args: d.args.split('\n').filter((a) => a.trim() !== ''),
    env,
  };
  if (d.original !== null) input.original = d.original;
  return input;
}

export type Field = 'name' | 'command' | 'form';

// The field a refusal of mcp_save_server belongs to.
export function fieldOf(sentence: string): Field {
  if (sentence.startsWith('Name ') || sentence === 'A server with that name already exists.') return 'name';
  if (sentence.startsWith('Command ')) return 'command';
  return 'form';
}

interface Schema {
  type?: unknown;
  properties?: unknown;
  required?: unknown;
  default?: unknown;
  enum?: unknown;
}

function sample(prop: Schema | undefined): unknown {
  if (!prop || typeof prop !== 'object') return null;
  if ('default' in prop) return prop.default;
  if (Array.isArray(prop.enum) && prop.enum.length) return prop.enum[0];
  const type = Array.isArray(prop.type) ? prop.type.find((t) => t !== 'null') : prop.type;
  switch (type) {
    case 'string':
      return '';
    case 'number':
    case 'integer':
      return 0;
    case 'boolean':
      return false;
    case 'array':
      return [];
    case 'object':
      return {};
    default:
      return null;
  }
}

// The arguments a call form starts from: the required properties of the
// tool's input schema, each with a value of its type.
export function argumentsSkeleton(schema: unknown): string {
  const s = (schema ?? {}) as Schema;
  const props = s.properties && typeof s.properties === 'object' ? (s.properties as Record<string, Schema>) : {};
  const required = Array.isArray(s.required) ? s.required.filter((r): r is string => typeof r === 'string') : [];
  const out: Record<string, unknown> = {};
  for (const name of required) out[name] = sample(props[name]);
  return JSON.stringify(out, null, 2);
}

// The JSON arguments of a call form, or why they cannot be sent.
export function parseArguments(text: string): { ok: true; value: unknown } | { ok: false; error: string } {
  const src = text.trim() === '' ? '{}' : text;
  try {
    const value: unknown = JSON.parse(src);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) {
      return { ok: false, error: 'The arguments must be a JSON object.' };
    }
    return { ok: true, value };
  } catch (e) {
    return { ok: false, error: `The arguments are not valid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
}

// Tools whose name holds the filter text, case-insensitively.
export function filterTools(tools: readonly ToolView[], filter: string): readonly ToolView[] {
  const f = filter.trim().toLowerCase();
  if (!f) return tools;
  return tools.filter((t) => t.name.toLowerCase().includes(f));
}

// Polling goes on while a server is live or on its way.
export function needsPolling(rows: readonly ServerView[]): boolean {
  return rows.some((r) => r.status === 'ok' || r.status === 'connecting');
}

export function lastLines(lines: readonly string[], n = LOG_LINES): readonly string[] {
  return lines.length > n ? lines.slice(lines.length - n) : lines;
}

function sameTools(a: readonly ToolView[], b: readonly ToolView[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.name !== y.name || x.description !== y.description || x.schema_summary !== y.schema_summary) return false;
  }
  return true;
}

// A polled list with the unchanged tool lists of the rows kept as they were,
// so that a poll does not render long tool lists again.
export function keepUnchanged(prev: readonly ServerView[] | null, next: ServerView[]): ServerView[] {
  if (!prev) return next;
  return next.map((row) => {
    const old = prev.find((p) => p.name === row.name);
    return old && old.tools !== row.tools && sameTools(old.tools, row.tools) ? { ...row, tools: old.tools } : row;
  });
}
