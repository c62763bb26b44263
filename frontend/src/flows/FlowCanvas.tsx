// The flow drawn as a graph: nodes at their x and y, wires from port to node.
// The editor canvas drags nodes, draws wires from a port to a node, selects
// and deletes, pans and zooms; the small drawing shows a graph in a card.
import { memo, useCallback, useDeferredValue, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { addWire, hasInput, kindInfo, moveNode, NODE_H, NODE_W, nodeTitle, outPorts, wireProblem, type Flow, type FlowNode } from './model';
import type { RunView } from './run';
import { deliveredWires } from './run';

function portY(node: FlowNode, i: number, n: number): number {
  return node.y + (NODE_H * (i + 1)) / (n + 1);
}

function wirePath(x1: number, y1: number, x2: number, y2: number): string {
  const dx = Math.max(40, Math.abs(x2 - x1) / 2);
  return `M${x1},${y1} C${x1 + dx},${y1} ${x2 - dx},${y2} ${x2},${y2}`;
}

export function bounds(flow: Flow): { x: number; y: number; w: number; h: number } {
  if (!flow.nodes.length) return { x: 0, y: 0, w: 400, h: 200 };
  const xs = flow.nodes.map((n) => n.x);
  const ys = flow.nodes.map((n) => n.y);
  const x = Math.min(...xs) - 30;
  const y = Math.min(...ys) - 30;
  return { x, y, w: Math.max(...xs) + NODE_W + 30 - x, h: Math.max(...ys) + NODE_H + 40 - y };
}

// A small picture of a graph, for template cards and the minimap.
export function GraphDrawing({ flow, className = 'flow-drawing' }: { flow: Flow; className?: string }) {
  const b = bounds(flow);
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  return (
    <svg className={className} viewBox={`${b.x} ${b.y} ${b.w} ${b.h}`} role="img" aria-label={`Drawing of ${flow.name}`} data-testid="flow-drawing">
      {flow.edges.map((e) => {
        const a = byId.get(e.from);
        const t = byId.get(e.to);
        if (!a || !t) return null;
        return <path key={e.id} className="fd-wire" d={wirePath(a.x + NODE_W, a.y + NODE_H / 2, t.x, t.y + NODE_H / 2)} />;
      })}
      {flow.nodes.map((n) => (
        <rect key={n.id} className={`fd-node kind-${n.kind}`} x={n.x} y={n.y} width={NODE_W} height={NODE_H} rx={8} />
      ))}
    </svg>
  );
}

const WireView = memo(function WireView(p: { id: string; from: FlowNode; to: FlowNode; port: string; delivered: boolean; selected: boolean; onSelect: (id: string) => void }) {
  const ports = outPorts(p.from);
  const i = Math.max(0, ports.indexOf(p.port));
  return (
    <path
      className={['flow-wire', p.delivered ? 'delivered' : '', p.selected ? 'selected' : ''].join(' ')}
      data-testid="flow-wire"
      data-from={p.from.id}
      data-to={p.to.id}
      d={wirePath(p.from.x + NODE_W, portY(p.from, i, ports.length), p.to.x, p.to.y + NODE_H / 2)}
      onPointerDown={(ev) => {
        ev.stopPropagation();
        p.onSelect(p.id);
      }}
    />
  );
});

const NodeView = memo(function NodeView(p: {
  node: FlowNode;
  state: string | undefined;
  chosen: string | undefined;
  output: string | undefined;
  selected: boolean;
  onDown: (e: ReactPointerEvent, n: FlowNode) => void;
  onPort: (node: string, port: string) => void;
  onUp: (n: FlowNode) => void;
}) {
  const n = p.node;
  const ports = outPorts(n);
  return (
    <g
      className={['flow-node', `kind-${n.kind}`, p.state ? `state-${p.state}` : '', p.selected ? 'selected' : ''].join(' ')}
      data-testid="flow-node"
      data-id={n.id}
      data-state={p.state ?? ''}
      onPointerDown={(e) => p.onDown(e, n)}
      onPointerUp={() => p.onUp(n)}
    >
      <rect x={n.x} y={n.y} width={NODE_W} height={NODE_H} rx={8} />
      <text className="flow-node-icon" x={n.x + 12} y={n.y + 24}>
        {kindInfo(n.kind).icon}
      </text>
      <text className="flow-node-title" x={n.x + 32} y={n.y + 24}>
        {nodeTitle(n).slice(0, 18)}
      </text>
      <text className="flow-node-kind" x={n.x + 32} y={n.y + 42}>
        {p.state ?? n.kind}
      </text>
      {hasInput(n) ? <circle className="flow-in" cx={n.x} cy={n.y + NODE_H / 2} r={5} /> : null}
      {ports.map((port, i) => (
        <g key={port + i}>
          <circle
            className={p.chosen === port ? 'flow-port chosen' : 'flow-port'}
            data-testid="flow-port"
            data-port={port}
            cx={n.x + NODE_W}
            cy={portY(n, i, ports.length)}
            r={6}
            onPointerDown={(e) => {
              e.stopPropagation();
              p.onPort(n.id, port);
            }}
          />
          {n.kind === 'router' ? (
            <text className={p.chosen === port ? 'flow-port-label chosen' : 'flow-port-label'} x={n.x + NODE_W + 9} y={portY(n, i, ports.length) + 4}>
              {port}
            </text>
          ) : null}
        </g>
      ))}
      {p.output ? (
        <text className="flow-node-output" x={n.x} y={n.y + NODE_H + 14}>
          {p.output.replace(/\s+/g, ' ').slice(-40)}
        </text>
      ) : null}
    </g>
  );
});

interface LayerProps {
  flow: Flow;
  // A node being dragged: drawn by the moving layer instead, with its wires.
  hidden: string | null;
  run: RunView | null;
  selected: { node?: string; wire?: string } | null;
  onSelectWire: (id: string) => void;
  onDown: (e: ReactPointerEvent, n: FlowNode) => void;
  onPort: (node: string, port: string) => void;
  onUp: (n: FlowNode) => void;
}

// Every wire and node but a dragged one; it stays the same while a node is
// dragged, so a move draws only the moving node and its wires again.
const Layer = memo(function Layer(p: LayerProps) {
  const byId = new Map(p.flow.nodes.map((n) => [n.id, n]));
  const delivered = p.run ? deliveredWires(p.run) : new Set<string>();
  return (
    <>
      {p.flow.edges.map((e) => {
        const a = byId.get(e.from);
        const t = byId.get(e.to);
        if (!a || !t || e.from === p.hidden || e.to === p.hidden) return null;
        return (
          <WireView
            key={e.id}
            id={e.id}
            from={a}
            to={t}
            port={e.from_port}
            delivered={delivered.has(e.id)}
            selected={p.selected?.wire === e.id}
            onSelect={p.onSelectWire}
          />
        );
      })}
      {p.flow.nodes.map((n) =>
        n.id === p.hidden ? null : (
          <NodeView
            key={n.id}
            node={n}
            state={p.run?.states[n.id]}
            chosen={p.run?.chosen[n.id]}
            output={p.run?.outputs[n.id]}
            selected={p.selected?.node === n.id}
            onDown={p.onDown}
            onPort={p.onPort}
            onUp={p.onUp}
          />
        ),
      )}
    </>
  );
});

// The dragged node at its current place, with the wires that touch it.
function MovingLayer({ flow, moving, onDown, onPort, onUp, onSelectWire }: { flow: Flow; moving: { id: string; x: number; y: number } } & Pick<LayerProps, 'onDown' | 'onPort' | 'onUp' | 'onSelectWire'>) {
  const base = flow.nodes.find((n) => n.id === moving.id);
  if (!base) return null;
  const node = { ...base, x: moving.x, y: moving.y };
  const at = (id: string) => (id === node.id ? node : flow.nodes.find((n) => n.id === id));
  return (
    <>
      {flow.edges
        .filter((e) => e.from === node.id || e.to === node.id)
        .map((e) => {
          const a = at(e.from);
          const t = at(e.to);
          return a && t ? <WireView key={e.id} id={e.id} from={a} to={t} port={e.from_port} delivered={false} selected={false} onSelect={onSelectWire} /> : null;
        })}
      <NodeView node={node} state={undefined} chosen={undefined} output={undefined} selected onDown={onDown} onPort={onPort} onUp={onUp} />
    </>
  );
}

// The minimap follows the flow at low priority, so a drag never waits for it.
function MiniMap({ flow }: { flow: Flow }) {
  const later = useDeferredValue(flow);
  return <MemoDrawing flow={later} className="flow-drawing" />;
}

const MemoDrawing = memo(GraphDrawing);

type Drag =
  | { kind: 'node'; id: string; dx: number; dy: number }
  | { kind: 'pan'; sx: number; sy: number; ox: number; oy: number };

export interface CanvasProps {
  flow: Flow;
  readOnly: boolean;
  run: RunView | null;
  selected: { node?: string; wire?: string } | null;
  onSelect: (s: { node?: string; wire?: string } | null) => void;
  onChange: (flow: Flow) => void;
  onDelete: () => void;
  onProblem: (text: string | null) => void;
}

export function FlowCanvas(props: CanvasProps) {
  const { flow, run } = props;
  const svg = useRef<SVGSVGElement>(null);
  const [view, setView] = useState(() => {
    const b = bounds(flow);
    return { x: b.x, y: b.y, zoom: 1 };
  });
  const [drag, setDrag] = useState<Drag | null>(null);
  const [moving, setMoving] = useState<{ id: string; x: number; y: number } | null>(null);
  const [wiring, setWiring] = useState<{ from: string; port: string } | null>(null);
  const [size, setSize] = useState({ w: 900, h: 480 });

  useEffect(() => {
    const el = svg.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth || 900, h: el.clientHeight || 480 }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const toFlow = (e: { clientX: number; clientY: number }) => {
    const r = svg.current?.getBoundingClientRect();
    return { x: view.x + (e.clientX - (r?.left ?? 0)) / view.zoom, y: view.y + (e.clientY - (r?.top ?? 0)) / view.zoom };
  };

  const fit = () => {
    const b = bounds(flow);
    const zoom = Math.min(2, Math.max(0.2, Math.min(size.w / b.w, size.h / b.h)));
    setView({ x: b.x, y: b.y, zoom });
  };
  const zoomBy = (f: number) => setView((v) => ({ ...v, zoom: Math.min(3, Math.max(0.2, v.zoom * f)) }));

  // The handlers read the latest props through a ref, so that the memoised
  // nodes and wires render again only when their own values change.
  const latest = useRef({ props, wiring, view });
  latest.current = { props, wiring, view };
  const selectWire = useCallback((id: string) => latest.current.props.onSelect({ wire: id }), []);
  const onPort = useCallback((node: string, port: string) => {
    if (latest.current.props.readOnly) return;
    latest.current.props.onProblem(null);
    setWiring({ from: node, port });
  }, []);
  // A wire dragged from a port ends on the node the pointer is released over.
  const finishWire = useCallback((n: FlowNode) => {
    const { props, wiring } = latest.current;
    if (!wiring || wiring.from === n.id) return false;
    const problem = wireProblem(props.flow, wiring.from, wiring.port, n.id);
    props.onProblem(problem);
    if (!problem) props.onChange(addWire(props.flow, wiring.from, wiring.port, n.id));
    setWiring(null);
    return true;
  }, []);
  const onNodeUp = useCallback((n: FlowNode) => void finishWire(n), [finishWire]);
  const onNodeDown = useCallback((e: ReactPointerEvent, n: FlowNode) => {
    const { props, wiring, view } = latest.current;
    e.stopPropagation();
    props.onSelect({ node: n.id });
    if (wiring && finishWire(n)) return;
    if (props.readOnly) return;
    const r = svg.current?.getBoundingClientRect();
    const p = { x: view.x + (e.clientX - (r?.left ?? 0)) / view.zoom, y: view.y + (e.clientY - (r?.top ?? 0)) / view.zoom };
    try {
      (e.target as Element).setPointerCapture(e.pointerId);
    } catch {
      // a pointer the element cannot capture still drags while it stays over the canvas
    }
    setDrag({ kind: 'node', id: n.id, dx: p.x - n.x, dy: p.y - n.y });
  }, [finishWire]);

  const onMove = (e: ReactPointerEvent) => {
    if (!drag) return;
    if (drag.kind === 'node') {
      const p = toFlow(e);
      setMoving({ id: drag.id, x: Math.round(p.x - drag.dx), y: Math.round(p.y - drag.dy) });
    } else {
      setView((v) => ({ ...v, x: drag.ox - (e.clientX - drag.sx) / v.zoom, y: drag.oy - (e.clientY - drag.sy) / v.zoom }));
    }
  };

  const vw = size.w / view.zoom;
  const vh = size.h / view.zoom;
  return (
    <div
      className={props.readOnly ? 'flow-canvas read-only' : 'flow-canvas'}
      tabIndex={0}
      data-testid="flow-canvas"
      onKeyDown={(e) => {
        if ((e.key === 'Delete' || e.key === 'Backspace') && !props.readOnly && props.selected) {
          e.preventDefault();
          props.onDelete();
        }
        if (e.key === 'Escape') setWiring(null);
      }}
    >
      <div className="flow-zoom row">
        <button className="small" onClick={() => zoomBy(1.2)} aria-label="Zoom in">
          +
        </button>
        <button className="small" onClick={() => zoomBy(1 / 1.2)} aria-label="Zoom out">
          −
        </button>
        <button className="small" onClick={fit}>
          Fit
        </button>
        {wiring ? <span className="small warn">Click the node to wire into (Escape cancels).</span> : null}
      </div>
      <svg
        ref={svg}
        className="flow-svg"
        viewBox={`${view.x} ${view.y} ${vw} ${vh}`}
        onPointerDown={(e) => {
          props.onSelect(null);
          setWiring(null);
          setDrag({ kind: 'pan', sx: e.clientX, sy: e.clientY, ox: view.x, oy: view.y });
        }}
        onPointerMove={onMove}
        onPointerUp={() => {
          if (moving) props.onChange(moveNode(flow, moving.id, moving.x, moving.y));
          setMoving(null);
          setDrag(null);
        }}
        onWheel={(e) => zoomBy(e.deltaY < 0 ? 1.1 : 1 / 1.1)}
      >
        <Layer flow={flow} hidden={moving?.id ?? null} run={run} selected={props.selected} onSelectWire={selectWire} onDown={onNodeDown} onPort={onPort} onUp={onNodeUp} />
        {moving ? <MovingLayer flow={flow} moving={moving} onDown={onNodeDown} onPort={onPort} onUp={onNodeUp} onSelectWire={selectWire} /> : null}
      </svg>
      <div className="flow-minimap" aria-hidden="true">
        <MiniMap flow={flow} />
      </div>
    </div>
  );
}
