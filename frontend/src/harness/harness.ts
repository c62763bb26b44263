// The external agents: the harness list, sign-in answers, what the start form
// must prevent for each, and how an external run's events are shown.

export type HarnessId = 'vessric' | 'claude' | 'codex' | 'gemini' | 'cursor' | 'opencode' | 'grok' | 'antigravity';

// A row of agent_harnesses.
export interface HarnessInfo {
  harness: HarnessId;
  name: string;
  installed: boolean;
  path: string | null;
}

// The answer of agent_check_signin.
export interface SignIn {
  harness: HarnessId;
  signed_in: boolean | null;
  detail: string;
}

export type Access = 'read_only' | 'ask' | 'auto';

export const BUILT_IN: HarnessId = 'vessric';

export function isExternal(h: HarnessId): boolean {
  return h !== BUILT_IN;
}

const NAMES: Record<HarnessId, string> = {
  vessric: 'Corvanthis',
  claude: 'Claude Code',
  codex: 'Codex',
  gemini: 'Gemini CLI',
  cursor: 'Cursor',
  opencode: 'OpenCode',
  grok: 'Grok',
  antigravity: 'Antigravity',
};

export function harnessName(h: HarnessId): string {
  return NAMES[h] ?? h;
}

// Harnesses by display name, in `Harness` order.
export const HARNESSES: readonly { value: HarnessId; label: string }[] = (Object.keys(NAMES) as HarnessId[]).map(
  (value) => ({ value, label: NAMES[value] }),
);

export const ACCESS_LEVELS: readonly Access[] = ['read_only', 'ask', 'auto'];

// The access levels' labels; Cursor and Antigravity run commands unasked in Auto.
export function accessLabel(access: Access, harness: string): string {
  if (access === 'read_only') return 'Read only';
  if (access === 'ask') return 'Ask before changes';
  if (harness === 'cursor') return 'Auto: edits + commands (no sandbox)';
  if (harness === 'antigravity') return 'Auto: edits + commands (sandbox not enforced)';
  return 'Auto-approve edits';
}

export interface StartChoice {
  harness: HarnessId;
  access: Access;
  model: string;
  web: boolean;
}

// Why the core would refuse each choice for a harness, in the core's words;
// null where it is allowed.
export interface ChoiceRules {
  ask: string | null;
  model: string | null;
  cloudModel: string | null;
  web: string | null;
}

export function choiceRules(h: HarnessId, model: string): ChoiceRules {
  const name = harnessName(h);
  const external = isExternal(h);
  const named = model.trim() !== '';
  let web: string | null = null;
  if ((h === 'claude' || h === 'codex') && named) web = 'Web access needs the signed-in account: a local model has no web tools';
  else if (h === 'cursor') web = "Cursor's own web search can't be turned off";
  else if (h === 'antigravity') web = "Antigravity's own web tools can't be turned off";
  return {
    ask: external ? `${name} cannot ask for approval while it runs. Choose Read only or Auto-approve edits.` : null,
    model:
      h === 'gemini'
        ? 'Gemini CLI runs on your signed-in Google account only; it cannot be routed to a local model. Leave the model empty.'
        : null,
    cloudModel: external ? `${name} can only be routed to a local Ollama model, not a cloud provider's model.` : null,
    web,
  };
}

// The first refusal of the core's start checks that applies to a choice, in
// the core's order; null when the choice passes them.
export function choiceRefusal(c: StartChoice): string | null {
  const r = choiceRules(c.harness, c.model);
  if (c.access === 'ask' && r.ask) return r.ask;
  if (c.model.trim() !== '' && r.model) return r.model;
  if (c.model.includes('::') && r.cloudModel) return r.cloudModel;
  if (c.web && r.web) return r.web;
  return null;
}

// The nearest choice the core accepts: the parts a harness cannot take are
// changed or dropped (ask becomes read only, a refused model or web is left out).
export function fitChoice(c: StartChoice): StartChoice {
  const next = { ...c };
  const r = choiceRules(next.harness, next.model);
  if (next.access === 'ask' && r.ask) next.access = 'read_only';
  if ((next.model.trim() !== '' && r.model) || (next.model.includes('::') && r.cloudModel)) next.model = '';
  if (next.web && choiceRules(next.harness, next.model).web) next.web = false;
  return next;
}

export type SignInState =
  | { kind: 'checking' }
  | { kind: 'answer'; answer: SignIn }
  | { kind: 'failed'; error: string };

export function signInWord(s: SignIn): string {
  return s.signed_in === true ? 'Signed in' : s.signed_in === false ? 'Not signed in' : 'Sign-in unknown';
}

// A context event of a run.
export interface ContextItem {
  kind: string;
  name: string;
  detail: string;
  tokens: number;
}

export interface ContextEvent {
  type: 'context';
  items: ContextItem[];
  total: number;
  window: number | null;
  note: string;
}

// The names of an environment item's detail ("set: A, B (names only); cleared: C").
export function envNames(detail: string): { set: string[]; cleared: string[] } {
  const out = { set: [] as string[], cleared: [] as string[] };
  for (const part of detail.split('; ')) {
    const set = /^set: (.*?)(?: \(names only\))?$/.exec(part);
    if (set) out.set = set[1].split(', ').filter(Boolean);
    const cleared = /^cleared: (.*)$/.exec(part);
    if (cleared) out.cleared = cleared[1].split(', ').filter(Boolean);
  }
  return out;
}

// The share of the window the objective takes, 0 to 1; null without a window.
export function windowShare(e: ContextEvent): number | null {
  if (!e.window) return null;
  return Math.min(1, e.total / e.window);
}

export const NOT_CHECKPOINTED = 'Changes made by this harness are not checkpointed; use git to undo them.';

// Notes the run driver writes before the program starts, as opposed to the
// program's own notes.
const LAUNCH_NOTE =
  /^(Launching |🌐 WEB ACCESS on: |MCP tools |MCP servers passed to |No MCP servers are both enabled|Library search |Your MCP server named |.+'s own web tools can't be turned off from here)/;

export function isLaunchNote(text: string): boolean {
  return LAUNCH_NOTE.test(text) || text === NOT_CHECKPOINTED;
}

export type LaunchKind = 'launch' | 'web' | 'tools' | 'library' | 'warning';

export function launchKind(text: string): LaunchKind {
  if (text.startsWith('Launching ')) return 'launch';
  if (text.startsWith('🌐') || text.includes("own web tools can't be turned off")) return 'web';
  if (text.startsWith('Library search ')) return 'library';
  if (text === NOT_CHECKPOINTED) return 'warning';
  return 'tools';
}
