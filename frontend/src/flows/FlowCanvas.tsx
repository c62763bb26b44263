// The flow drawn as a graph: nodes at their x and y, wires from port to node.
// The editor canvas drags nodes, draws wires from a port to a node, selects
// and deletes, pans and zooms; the small drawing shows a graph in a card.
import { createContext, memo, useCallback, useContext, useMemo, useRef, useState, type MutableRefObject } from 'react';
import {
  getBezierPath,
  Handle,
  MiniMap,
  Panel,
  Position,
  ReactFlow,
  useReactFlow,
  type Connection,
  type Edge,
  type EdgeProps,
  type FinalConnectionState,
  type Node,
  type NodeChangeset,
  type NodeProps,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { KindIcon } from './icons';
import { addWire, hasInput, moveNode, NODE_H, NODE_W, nodeTitle, outPorts, viewCentre, wireProblem, type Flow, type FlowEdge, type FlowNode } from './model';
import { curvePath, routeWire, type Box } from './route';
import type { RunView } from './run';
import { deliveredWires, stateWord } from './run';
import { firstChars, lastChars } from '../ui/text';

// Flows with more nodes than this draw only what the viewport shows.
const LARGE_FLOW = 150;
const HANDLE = 10;

function portY(i: number, n: number): number {
  return (NODE_H * (i + 1)) / (n + 1);
}

export function bounds(flow: Flow): { x: number; y: number; w: number; h: number } {
  if (!flow.nodes.length) return { x: 0, y: 0, w: 400, h: 200 };
  const xs = flow.nodes.map((n) => n.x);
  const ys = flow.nodes.map((n) => n.y);
  const x = Math.min(...xs) - 30;
  const y = Math.min(...ys) - 30;
  return { x, y, w: Math.max(...xs) + NODE_W + 30 - x, h: Math.max(...ys) + NODE_H + 40 - y };
}

// A small picture of a graph, for template cards.
export function GraphDrawing({ flow, className = 'flow-drawing' }: { flow: Flow; className?: string }) {
  const b = bounds(flow);
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  return (
    <svg className={className} viewBox={`${b.x} ${b.y} ${b.w} ${b.h}`} role="img" aria-label={`Drawing of ${flow.name}`} data-testid="flow-drawing">
      {flow.edges.map((e) => {
        const a = byId.get(e.from);
        const t = byId.get(e.to);
        if (!a || !t) return null;
        return <path key={e.id} className="fd-wire" d={curvePath(a.x + NODE_W, a.y + NODE_H / 2, t.x, t.y + NODE_H / 2)} />;
      })}
      {flow.nodes.map((n) => (
        <rect key={n.id} className={`fd-node kind-${n.kind}`} x={n.x} y={n.y} width={NODE_W} height={NODE_H} rx={8} />
      ))}
    </svg>
  );
}

interface NodeData extends Record<string, unknown> {
  node: FlowNode;
  state: string | undefined;
  chosen: string | undefined;
  output: string | undefined;
}
type CanvasNode = Node<NodeData, 'flow'>;

interface WireData extends Record<string, unknown> {
  delivered: boolean;
}
type CanvasWire = Edge<WireData, 'wire'>;

const NodeView = memo(function NodeView({ data, selected }: NodeProps<CanvasNode>) {
  const { node: n, state, chosen, output } = data;
  const ports = outPorts(n);
  return (
    <div
      className={['flow-node', `kind-${n.kind}`, state ? `state-${state}` : '', selected ? 'selected' : ''].join(' ')}
      data-testid="flow-node"
      data-id={n.id}
      data-state={state ?? ''}
      data-x={n.x}
      data-y={n.y}
    >
      <span className="flow-node-icon">
        <KindIcon kind={n.kind} />
      </span>
      <span className="flow-node-title">{firstChars(nodeTitle(n), 18)}</span>
      <span className="flow-node-kind">{state ? stateWord(state) : n.kind}</span>
      {hasInput(n) ? <Handle type="target" position={Position.Left} className="flow-in" /> : null}
      {ports.map((port, i) => (
        <Handle
          key={port + i}
          type="source"
          id={port}
          position={Position.Right}
          className={chosen === port ? 'flow-port chosen' : 'flow-port'}
          data-testid="flow-port"
          data-port={port}
          style={{ top: portY(i, ports.length) }}
        />
      ))}
      {n.kind === 'router'
        ? ports.map((port, i) => (
            <span key={port + i} className={chosen === port ? 'flow-port-label chosen' : 'flow-port-label'} style={{ top: portY(i, ports.length) }}>
              {port}
            </span>
          ))
        : null}
      {output ? <div className="flow-node-output">{lastChars(output.replace(/\s+/g, ' '), 40)}</div> : null}
    </div>
  );
});

// The nodes' boxes by id, which wires are routed around; none in large flows.
const NodeBoxes = createContext<ReadonlyMap<string, Box> | null>(null);

function WireView({ source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, selected, data }: EdgeProps<CanvasWire>) {
  const boxes = useContext(NodeBoxes);
  const d = useMemo(() => {
    if (!boxes) return getBezierPath({ sourceX, sourceY, sourcePosition, targetX, targetY, targetPosition })[0];
    const others = [...boxes].filter(([id]) => id !== source && id !== target).map(([, b]) => b);
    const ends = [boxes.get(source), boxes.get(target)].filter((b): b is Box => !!b);
    return routeWire(sourceX, sourceY, targetX, targetY, others, ends);
  }, [boxes, source, target, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition]);
  return (
    <>
      <path className={['flow-wire', data?.delivered ? 'delivered' : '', selected ? 'selected' : ''].join(' ')} data-testid="flow-wire" data-from={source} data-to={target} d={d} />
      <path className="react-flow__edge-interaction" d={d} fill="none" strokeOpacity={0} strokeWidth={16} />
    </>
  );
}

const nodeTypes = { flow: NodeView };
const edgeTypes = { wire: WireView };

// Where the handles sit, so that wires are drawn before the nodes are measured.
function handles(n: FlowNode): NonNullable<CanvasNode['handles']> {
  const ports = outPorts(n);
  const out = ports.map((port, i) => ({ id: port, type: 'source' as const, position: Position.Right, x: NODE_W - HANDLE / 2, y: portY(i, ports.length) - HANDLE / 2, width: HANDLE, height: HANDLE }));
  return hasInput(n) ? [{ id: null, type: 'target' as const, position: Position.Left, x: -HANDLE / 2, y: NODE_H / 2 - HANDLE / 2, width: HANDLE, height: HANDLE }, ...out] : out;
}

function sameData(a: NodeData, b: NodeData): boolean {
  return a.node === b.node && a.state === b.state && a.chosen === b.chosen && a.output === b.output;
}

// The canvas's zoom and fit buttons.
function Tools() {
  const rf = useReactFlow();
  return (
    <Panel position="bottom-left" className="flow-zoom row">
      <button className="small" onClick={() => void rf.zoomIn()} aria-label="Zoom in">
        +
      </button>
      <button className="small" onClick={() => void rf.zoomOut()} aria-label="Zoom out">
        −
      </button>
      <button className="small" onClick={() => void rf.fitView({ padding: 0.05, maxZoom: 2 })}>
        Fit
      </button>
    </Panel>
  );
}

const miniMapClass = (n: Node) => `kind-${(n as CanvasNode).data.node.kind}`;

// The flow position at the middle of the view, for a node's top left.
export type ViewCentre = () => { x: number; y: number };

export interface CanvasProps {
  flow: Flow;
  readOnly: boolean;
  run: RunView | null;
  selected: { node?: string; wire?: string } | null;
  onSelect: (s: { node?: string; wire?: string } | null) => void;
  onChange: (flow: Flow) => void;
  onDelete: () => void;
  onProblem: (text: string | null) => void;
  centre?: MutableRefObject<ViewCentre | null>;
}

export function FlowCanvas(props: CanvasProps) {
  const { flow, run } = props;
  const [viewport] = useState(() => {
    const b = bounds(flow);
    return { x: -b.x, y: -b.y, zoom: 1 };
  });
  const view = useRef(viewport);
  const box = useRef<HTMLDivElement>(null);
  if (props.centre)
    props.centre.current = () => viewCentre(view.current, box.current?.clientWidth ?? 0, box.current?.clientHeight ?? 0);
  const onMoveEnd = useCallback((_e: unknown, v: { x: number; y: number; zoom: number }) => {
    view.current = v;
  }, []);
  // Nodes being dragged, at their current places until they are let go.
  const [moving, setMoving] = useState<ReadonlyMap<string, { x: number; y: number }>>(new Map());
  const movingRef = useRef(moving);

  // One node object per flow node, kept while its values stay the same, so
  // that only changed nodes are drawn again.
  const cache = useRef(new Map<string, CanvasNode>());
  const selectedNode = props.selected?.node;
  const base = useMemo(() => {
    const next = new Map<string, CanvasNode>();
    const list = flow.nodes.map((n) => {
      const data: NodeData = { node: n, state: run?.states[n.id], chosen: run?.chosen[n.id], output: run?.outputs[n.id] };
      const selected = selectedNode === n.id;
      const old = cache.current.get(n.id);
      const rf: CanvasNode =
        old && old.selected === selected && sameData(old.data, data)
          ? old
          : { id: n.id, type: 'flow', position: { x: n.x, y: n.y }, data, selected, width: NODE_W, height: NODE_H, measured: { width: NODE_W, height: NODE_H }, handles: handles(n) };
      next.set(n.id, rf);
      return rf;
    });
    cache.current = next;
    return list;
  }, [flow.nodes, run?.states, run?.chosen, run?.outputs, selectedNode]);
  const nodes = useMemo(() => (moving.size ? base.map((n) => (moving.has(n.id) ? { ...n, position: moving.get(n.id)! } : n)) : base), [base, moving]);
  const large = flow.nodes.length > LARGE_FLOW;
  const boxes = useMemo(
    () => (large ? null : new Map(nodes.map((n) => [n.id, { x: n.position.x, y: n.position.y, w: NODE_W, h: NODE_H }]))),
    [nodes, large],
  );

  // Likewise one wire object per flow wire.
  const wireCache = useRef(new Map<string, { edge: FlowEdge; wire: CanvasWire }>());
  const selectedWire = props.selected?.wire;
  const edges = useMemo(() => {
    const delivered = run ? deliveredWires(run) : new Set<string>();
    const next = new Map<string, { edge: FlowEdge; wire: CanvasWire }>();
    const list = flow.edges.map((e) => {
      const selected = selectedWire === e.id;
      const old = wireCache.current.get(e.id);
      const wire: CanvasWire =
        old && old.edge === e && old.wire.selected === selected && old.wire.data?.delivered === delivered.has(e.id)
          ? old.wire
          : { id: e.id, type: 'wire', source: e.from, sourceHandle: e.from_port, target: e.to, selected, data: { delivered: delivered.has(e.id) } };
      next.set(e.id, { edge: e, wire });
      return wire;
    });
    wireCache.current = next;
    return list;
  }, [flow.edges, run, selectedWire]);

  // The handlers read the latest props through a ref, so that they stay the
  // same from one render to the next.
  const latest = useRef(props);
  latest.current = props;

  const onNodesChange = useCallback((changes: NodeChangeset<CanvasNode>) => {
    let next: Map<string, { x: number; y: number }> | null = null;
    for (const c of changes.toArray()) {
      if (c.type !== 'position' || !c.position) continue;
      next ??= new Map(movingRef.current);
      next.set(c.id, { x: c.position.x, y: c.position.y });
    }
    if (next) {
      movingRef.current = next;
      setMoving(next);
    }
  }, []);
  const selectNode = useCallback((_e: unknown, n: CanvasNode) => latest.current.onSelect({ node: n.id }), []);
  // A move is written back once the node is let go, at whole numbers.
  const onNodeDragStop = useCallback(() => {
    const done = movingRef.current;
    movingRef.current = new Map();
    setMoving(movingRef.current);
    if (!done.size) return;
    let f = latest.current.flow;
    for (const [id, p] of done) f = moveNode(f, id, Math.round(p.x), Math.round(p.y));
    latest.current.onChange(f);
  }, []);

  const isValidConnection = useCallback((c: Connection | Edge) => !wireProblem(latest.current.flow, c.source, c.sourceHandle ?? '', c.target), []);
  const onConnectStart = useCallback(() => latest.current.onProblem(null), []);
  // A wire dragged from a port ends on the node it is dropped on: the one
  // whose handle it reached, or else the node under the pointer.
  const onConnectEnd = useCallback((event: MouseEvent | TouchEvent, c: FinalConnectionState) => {
    const p = latest.current;
    const from = c.fromNode?.id;
    const port = c.fromHandle?.id;
    if (!from || !port || c.fromHandle?.type !== 'source') return;
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>('[data-testid=flow-node]') : null;
    const to = c.toNode?.id ?? target?.dataset.id;
    if (!to || to === from) return;
    const problem = wireProblem(p.flow, from, port, to);
    p.onProblem(problem);
    if (!problem) p.onChange(addWire(p.flow, from, port, to));
  }, []);

  const onEdgeClick = useCallback((_e: unknown, e: CanvasWire) => latest.current.onSelect({ wire: e.id }), []);
  const onPaneClick = useCallback(() => latest.current.onSelect(null), []);

  const editable = !props.readOnly;
  return (
    <div
      className={props.readOnly ? 'flow-canvas read-only' : 'flow-canvas'}
      ref={box}
      tabIndex={0}
      data-testid="flow-canvas"
      onKeyDown={(e) => {
        if ((e.key === 'Delete' || e.key === 'Backspace') && !props.readOnly && props.selected) {
          e.preventDefault();
          props.onDelete();
        }
      }}
    >
      <NodeBoxes.Provider value={boxes}>
        <ReactFlow<CanvasNode, CanvasWire>
          nodes={nodes}
          edges={edges}
          nodeTypes={nodeTypes}
          edgeTypes={edgeTypes}
          defaultViewport={viewport}
          minZoom={0.2}
          maxZoom={3}
          onlyRenderVisibleElements={large}
          elevateEdgesOnSelect={false}
          nodesDraggable={editable}
          nodesConnectable={editable}
          elementsSelectable={editable}
          deleteKeyCode={null}
          connectOnClick={false}
          connectionDragThreshold={0}
          onNodesChange={onNodesChange}
          onNodeDragStart={selectNode}
          onNodeDragStop={onNodeDragStop}
          isValidConnection={isValidConnection}
          onConnectStart={onConnectStart}
          onConnectEnd={onConnectEnd}
          onNodeClick={selectNode}
          onEdgeClick={onEdgeClick}
          onPaneClick={onPaneClick}
          onMoveEnd={onMoveEnd}
          proOptions={{ hideAttribution: true }}
        >
          <Tools />
          <MiniMap className="flow-minimap" nodeClassName={miniMapClass} width={150} height={90} pannable zoomable />
        </ReactFlow>
      </NodeBoxes.Provider>
    </div>
  );
}
