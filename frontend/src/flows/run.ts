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
  if (view.record) return view; // nothing follows "finished"
  switch (ev.type) {
    case 'run_started':
      return { ...view, runId: ev.run_id };
    case 'node_state':
      return { ...view, states: { ...view.states, [ev.node_id]: ev.state } };
    case 'node_output':
      return { ...view, outputs: { ...view.outputs, [ev.node_id]: ev.text } };
    case 'chosen':
      return { ...view, chosen: { ...view.chosen, [ev.node_id]: ev.port } };
    case 'log':
      return { ...view, log: [...view.log, ev.text] };
    case 'decision':
      return { ...view, decisions: { ...view.decisions, [ev.node_id]: { kind: ev.kind, note: ev.note, text: ev.text } } };
    case 'decision_resolved': {
      const { [ev.node_id]: _gone, ...rest } = view.decisions;
      return { ...view, decisions: rest };
    }
    case 'agent':
      return view.sessions[ev.node_id] === ev.session_id ? view : { ...view, sessions: { ...view.sessions, [ev.node_id]: ev.session_id } };
    case 'finished':
      return { ...view, record: ev.record, decisions: {} };
  }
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
