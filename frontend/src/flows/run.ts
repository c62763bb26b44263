// A flow run as the page follows it: the reducer of its events.
import type { Flow, NodeState } from './model';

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
  log: string[];
  record: RunRecord | null;
}

export function startView(flow: Flow): RunView {
  return { runId: null, flow, states: {}, outputs: {}, chosen: {}, decisions: {}, sessions: {}, log: [], record: null };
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
  for (const ev of events) {
    if (next.record) break;
    switch (ev.type) {
      case 'run_started':
        next.runId = ev.run_id;
        break;
      case 'node_state':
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
  return next;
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
