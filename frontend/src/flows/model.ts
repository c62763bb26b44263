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
  // The settings the inspector offers, in order.
  settings: readonly string[];
}

export const KINDS: readonly KindInfo[] = [
  { kind: 'start', title: 'START', settings: ['text'] },
  { kind: 'prompt', title: 'PROMPT', settings: ['template', 'model'] },
  { kind: 'agent', title: 'AGENT', settings: ['project', 'access', 'template', 'model'] },
  { kind: 'router', title: 'ROUTER', settings: ['routes', 'model'] },
  { kind: 'skill', title: 'SKILL', settings: ['skill'] },
  { kind: 'idea', title: 'IDEA VESSRIC', settings: ['seed', 'model'] },
  { kind: 'merge', title: 'MERGE', settings: [] },
  { kind: 'gate', title: 'HUMAN GATE', settings: ['note'] },
  { kind: 'shell', title: 'SHELL', settings: ['command', 'cwd', 'continueOnError'] },
  { kind: 'output', title: 'OUTPUT', settings: [] },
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

// The room a placed node keeps from the others: beside them, and below them
// for the output line under a node.
const ROOM_X = 40;
const ROOM_Y = 34;
const RINGS = 40;

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

// The flow position at the middle of a view `w` by `h` pixels, for a node's
// top left.
export function viewCentre(v: Viewport, w: number, h: number): { x: number; y: number } {
  return { x: (w / 2 - v.x) / v.zoom - NODE_W / 2, y: (h / 2 - v.y) / v.zoom - NODE_H / 2 };
}

function clear(nodes: readonly FlowNode[], x: number, y: number): boolean {
  return nodes.every((n) => Math.abs(n.x - x) >= NODE_W + ROOM_X || Math.abs(n.y - y) >= NODE_H + ROOM_Y);
}

// The first spot for a new node where it overlaps no node: `at`, else the
// spots around it in steps of a node and its room, ring by ring; within a
// ring the nearer spot wins, then the one further right, then lower, so a
// second node lands right of the first, as wires run.
export function freeSpot(nodes: readonly FlowNode[], at: { x: number; y: number }): { x: number; y: number } {
  const x0 = Math.round(at.x);
  const y0 = Math.round(at.y);
  const sx = NODE_W + ROOM_X;
  const sy = NODE_H + ROOM_Y;
  for (let r = 0; r <= RINGS; ++r) {
    const ring: { x: number; y: number; d: number }[] = [];
    for (let i = -r; i <= r; ++i)
      for (let j = -r; j <= r; ++j) {
        if (Math.max(Math.abs(i), Math.abs(j)) !== r) continue;
        ring.push({ x: x0 + i * sx, y: y0 + j * sy, d: Math.hypot(i, j) });
      }
    ring.sort((a, b) => a.d - b.d || b.x - a.x || b.y - a.y);
    const spot = ring.find((p) => clear(nodes, p.x, p.y));
    if (spot) return { x: spot.x, y: spot.y };
  }
  // Past every ring: below the lowest node.
  return { x: x0, y: Math.max(...nodes.map((n) => n.y)) + sy };
}

// Where a node's input shows in its settings: `{{input}}` in a template that
// the runner fills, the variable FLOW_INPUT of a shell command's environment
// ($FLOW_INPUT, ${FLOW_INPUT}, printenv FLOW_INPUT).
const INPUT = '{{input}}';
const FLOW_INPUT = /\bFLOW_INPUT\b/;

export function usesInput(node: FlowNode): boolean {
  if (node.kind === 'prompt' || node.kind === 'agent') {
    const t = node.config.template ?? '';
    return !t.trim() || t.includes(INPUT);
  }
  if (node.kind === 'shell') return FLOW_INPUT.test(node.config.command ?? '');
  // A router sorts the text it is given.
  return node.kind === 'router';
}

export function shellHasInputMark(command: string): boolean {
  return command.includes(INPUT);
}

// The command with each `{{input}}` turned into the quoted variable, quoted
// as the shell reads the place it stands in: "$FLOW_INPUT" outside quotes,
// $FLOW_INPUT inside double quotes, and closing and reopening single quotes
// around "$FLOW_INPUT".
export function withFlowInput(command: string): string {
  let out = '';
  let quote: '' | "'" | '"' = '';
  for (let i = 0; i < command.length; ) {
    if (command.startsWith(INPUT, i)) {
      out += quote === '"' ? '$FLOW_INPUT' : quote === "'" ? `'"$FLOW_INPUT"'` : '"$FLOW_INPUT"';
      i += INPUT.length;
      continue;
    }
    const c = command[i];
    if (c === '\\' && quote !== "'" && i + 1 < command.length) {
      out += c + command[i + 1];
      i += 2;
      continue;
    }
    if (c === "'" && quote !== '"') quote = quote ? '' : "'";
    else if (c === '"' && quote !== "'") quote = quote ? '' : '"';
    out += c;
    i += 1;
  }
  return out;
}

// The START nodes whose text reaches a node that uses its input, in node
// order: the text a run should ask for.
export function startsNeedingInput(flow: Flow): FlowNode[] {
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  return flow.nodes.filter((s) => s.kind === 'start' && flow.edges.some((e) => e.from === s.id && byId.get(e.to) && usesInput(byId.get(e.to)!)));
}
