// A flow run as the page follows it: the reducer of its events.
import { nodeTitle, type Flow, type NodeState } from './model';

export interface NodeRecord {
  id: string;
  title: string;
  kind: string;
  state: NodeState;
  output: string;
  error: string | null;
}

export interface RunRecord {
  id: string;
  flow_name: string;
  started_at: string;
  finished_at: string;
  status: 'done' | 'failed' | 'stopped' | string;
  result: string;
  nodes: NodeRecord[];
  log: string[];
}

export type FlowEvent =
  | { type: 'run_started'; run_id: string; flow_name: string }
  | { type: 'node_state'; node_id: string; state: NodeState }
  | { type: 'node_output'; node_id: string; text: string }
  | { type: 'chosen'; node_id: string; port: string }
  | { type: 'log'; text: string }
  | { type: 'decision'; node_id: string; kind: 'gate' | 'shell'; note: string; text: string }
  | { type: 'decision_resolved'; node_id: string; allowed: boolean }
  | { type: 'agent'; node_id: string; session_id: string; event: { type: string; [k: string]: unknown } }
  | { type: 'finished'; record: RunRecord };

export interface Decision {
  kind: 'gate' | 'shell';
  note: string;
  text: string;
}

export interface RunView {
  runId: string | null;
  flow: Flow; // the flow the run was started with
  states: Record<string, NodeState>;
  outputs: Record<string, string>;
  chosen: Record<string, string>;
  decisions: Record<string, Decision>;
  sessions: Record<string, string>;
  // Node ids in the order they started.
  order: string[];
  log: string[];
  record: RunRecord | null;
}

export function startView(flow: Flow): RunView {
  return { runId: null, flow, states: {}, outputs: {}, chosen: {}, decisions: {}, sessions: {}, order: [], log: [], record: null };
}

export function reduceRun(view: RunView, ev: FlowEvent): RunView {
  return reduceEvents(view, [ev]);
}

type Keyed = 'states' | 'outputs' | 'chosen' | 'decisions' | 'sessions';

// A batch of events applied at once: each map and the log are copied once
// per batch, however many events touch them.
export function reduceEvents(view: RunView, events: readonly FlowEvent[]): RunView {
  if (view.record || !events.length) return view; // nothing follows "finished"
  const next: RunView = { ...view };
  const copied = new Set<Keyed>();
  const own = <K extends Keyed>(k: K): RunView[K] => {
    if (!copied.has(k)) {
      next[k] = { ...next[k] };
      copied.add(k);
    }
    return next[k];
  };
  let log: string[] | null = null;
  let order: string[] | null = null;
  for (const ev of events) {
    if (next.record) break;
    switch (ev.type) {
      case 'run_started':
        next.runId = ev.run_id;
        break;
      case 'node_state':
        if (ev.state === 'running' && !(order ?? view.order).includes(ev.node_id)) (order ??= [...view.order]).push(ev.node_id);
        own('states')[ev.node_id] = ev.state;
        break;
      case 'node_output':
        own('outputs')[ev.node_id] = ev.text;
        break;
      case 'chosen':
        own('chosen')[ev.node_id] = ev.port;
        break;
      case 'log':
        (log ??= [...view.log]).push(ev.text);
        break;
      case 'decision':
        own('decisions')[ev.node_id] = { kind: ev.kind, note: ev.note, text: ev.text };
        break;
      case 'decision_resolved':
        delete own('decisions')[ev.node_id];
        break;
      case 'agent':
        if (next.sessions[ev.node_id] !== ev.session_id) own('sessions')[ev.node_id] = ev.session_id;
        break;
      case 'finished':
        next.record = ev.record;
        next.decisions = {};
        break;
    }
  }
  if (log) next.log = log;
  if (order) next.order = order;
  return next;
}

export interface RunRow {
  id: string;
  title: string;
  kind: string;
  state: NodeState | undefined;
  output: string;
  error: string | null;
}

// The nodes of a run as its panel lists them: those that started, in the
// order they started, each with its latest output; once the run has ended,
// then the nodes that never started, in the flow's order.
export function runRows(view: RunView): RunRow[] {
  const records = new Map((view.record?.nodes ?? []).map((n) => [n.id, n]));
  const byId = new Map(view.flow.nodes.map((n) => [n.id, n]));
  const ids = [...view.order];
  if (view.record) {
    const started = new Set(ids);
    for (const n of view.record.nodes) if (!started.has(n.id)) ids.push(n.id);
  }
  return ids.map((id) => {
    const r = records.get(id);
    const n = byId.get(id);
    const live = view.outputs[id];
    const error = r?.error ?? null;
    return {
      id,
      title: r?.title ?? (n ? nodeTitle(n) : id),
      kind: r?.kind ?? n?.kind ?? '',
      state: (r?.state as NodeState | undefined) ?? view.states[id],
      output: error === null ? (live ?? r?.output ?? '') : '',
      error,
    };
  });
}

// The wires that carried text: their source is done and, for a router, the
// wire leaves the port it chose.
export function deliveredWires(view: RunView): Set<string> {
  const out = new Set<string>();
  for (const e of view.flow.edges) {
    if (view.states[e.from] !== 'done') continue;
    const port = view.chosen[e.from];
    if (port === undefined || port === e.from_port) out.add(e.id);
  }
  return out;
}

export function running(view: RunView | null): boolean {
  return !!view && !view.record;
}

// A node's state or a run's status in words.
const STATE_WORDS: Record<NodeState | 'stopped', string> = { waiting: 'Waiting', running: 'Running', done: 'Done', skipped: 'Skipped', failed: 'Failed', gate: 'Waiting for you', stopped: 'Stopped' };

export function stateWord(state: string): string {
  return STATE_WORDS[state as NodeState] ?? state;
}
