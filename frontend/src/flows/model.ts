// The flow record, the node kinds, and the rules the editor keeps for wires.

export type NodeKind = 'start' | 'prompt' | 'agent' | 'router' | 'skill' | 'idea' | 'merge' | 'gate' | 'shell' | 'output';
export type NodeState = 'waiting' | 'running' | 'done' | 'skipped' | 'failed' | 'gate';

export interface FlowNode {
  id: string;
  kind: NodeKind;
  x: number;
  y: number;
  config: Record<string, string>;
}

export interface FlowEdge {
  id: string;
  from: string;
  from_port: string;
  to: string;
}

export interface Flow {
  name: string;
  nodes: FlowNode[];
  edges: FlowEdge[];
}

export interface KindInfo {
  kind: NodeKind;
  title: string;
  icon: string;
  // The settings the inspector offers, in order.
  settings: readonly string[];
}

export const KINDS: readonly KindInfo[] = [
  { kind: 'start', title: 'START', icon: '▶', settings: ['text'] },
  { kind: 'prompt', title: 'PROMPT', icon: '✎', settings: ['template', 'model'] },
  { kind: 'agent', title: 'AGENT', icon: '⚙', settings: ['project', 'access', 'template', 'model'] },
  { kind: 'router', title: 'ROUTER', icon: '⑂', settings: ['routes', 'model'] },
  { kind: 'skill', title: 'SKILL', icon: '✦', settings: ['skill'] },
  { kind: 'idea', title: 'IDEA VESSRIC', icon: '✺', settings: ['seed', 'model'] },
  { kind: 'merge', title: 'MERGE', icon: '⋈', settings: [] },
  { kind: 'gate', title: 'HUMAN GATE', icon: '✋', settings: ['note'] },
  { kind: 'shell', title: 'SHELL', icon: '$', settings: ['command', 'cwd', 'continueOnError'] },
  { kind: 'output', title: 'OUTPUT', icon: '■', settings: [] },
];

export function kindInfo(kind: NodeKind): KindInfo {
  return KINDS.find((k) => k.kind === kind) ?? KINDS[0];
}

export function routes(text: string | undefined): string[] {
  return (text ?? '')
    .split(',')
    .map((r) => r.trim())
    .filter(Boolean);
}

export function outPorts(node: FlowNode): string[] {
  if (node.kind === 'output') return [];
  if (node.kind === 'router') return routes(node.config.routes);
  return ['out'];
}

export function hasInput(node: FlowNode): boolean {
  return node.kind !== 'start';
}

export function nodeTitle(node: FlowNode): string {
  return (node.config.title ?? '').trim() || kindInfo(node.kind).title;
}

// Why a wire cannot be drawn, or null when it can.
export function wireProblem(flow: Flow, from: string, port: string, to: string): string | null {
  const a = flow.nodes.find((n) => n.id === from);
  const b = flow.nodes.find((n) => n.id === to);
  if (!a || !b) return 'Both ends must be nodes.';
  if (!outPorts(a).includes(port)) return `${nodeTitle(a)} has no output "${port}".`;
  if (!hasInput(b)) return 'Nothing can be wired into START.';
  if (a.id === b.id) return 'A node cannot be wired to itself.';
  if (flow.edges.some((e) => e.from === from && e.from_port === port && e.to === to)) return 'That wire is already drawn.';
  return null;
}

function freshId(prefix: string, taken: Set<string>): string {
  for (let i = 1; ; i++) {
    const id = `${prefix}${i}`;
    if (!taken.has(id)) return id;
  }
}

export function addWire(flow: Flow, from: string, port: string, to: string): Flow {
  if (wireProblem(flow, from, port, to)) return flow;
  const id = freshId('e', new Set(flow.edges.map((e) => e.id)));
  return { ...flow, edges: [...flow.edges, { id, from, from_port: port, to }] };
}

export function addNode(flow: Flow, kind: NodeKind, x: number, y: number): { flow: Flow; id: string } {
  const id = freshId(`${kind}-`, new Set(flow.nodes.map((n) => n.id)));
  return { flow: { ...flow, nodes: [...flow.nodes, { id, kind, x, y, config: {} }] }, id };
}

// Wires that no longer fit their nodes go (a router's routes changed, a node
// was removed).
export function pruneEdges(flow: Flow): Flow {
  const ports = new Map(flow.nodes.map((n) => [n.id, outPorts(n)]));
  const edges = flow.edges.filter((e) => ports.get(e.from)?.includes(e.from_port) && ports.has(e.to));
  return edges.length === flow.edges.length ? flow : { ...flow, edges };
}

export function removeNode(flow: Flow, id: string): Flow {
  return pruneEdges({ ...flow, nodes: flow.nodes.filter((n) => n.id !== id) });
}

export function removeWire(flow: Flow, id: string): Flow {
  return { ...flow, edges: flow.edges.filter((e) => e.id !== id) };
}

export function setConfig(flow: Flow, id: string, key: string, value: string): Flow {
  const nodes = flow.nodes.map((n) => {
    if (n.id !== id) return n;
    const config = { ...n.config };
    if (value === '') delete config[key];
    else config[key] = value;
    return { ...n, config };
  });
  return pruneEdges({ ...flow, nodes });
}

export function moveNode(flow: Flow, id: string, x: number, y: number): Flow {
  return { ...flow, nodes: flow.nodes.map((n) => (n.id === id ? { ...n, x, y } : n)) };
}

export const EMPTY_FLOW: Flow = {
  name: 'Untitled flow',
  nodes: [
    { id: 'start-1', kind: 'start', x: 40, y: 120, config: { text: '' } },
    { id: 'output-1', kind: 'output', x: 420, y: 120, config: {} },
  ],
  edges: [{ id: 'e1', from: 'start-1', from_port: 'out', to: 'output-1' }],
};

// Node box size on the canvas and in drawings.
export const NODE_W = 170;
export const NODE_H = 56;
