// The flow drawn as a graph: nodes at their x and y, wires from port to node.
// The editor canvas drags nodes, draws wires from a port to a node, selects
// and deletes, pans and zooms; the small drawing shows a graph in a card.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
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
  const [wiring, setWiring] = useState<{ from: string; port: string } | null>(null);
  const [size, setSize] = useState({ w: 900, h: 480 });
  const delivered = run ? deliveredWires(run) : new Set<string>();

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

  const onNodeDown = (e: ReactPointerEvent, n: FlowNode) => {
    e.stopPropagation();
    props.onSelect({ node: n.id });
    if (wiring) {
      const problem = wireProblem(flow, wiring.from, wiring.port, n.id);
      props.onProblem(problem);
      if (!problem) props.onChange(addWire(flow, wiring.from, wiring.port, n.id));
      setWiring(null);
      return;
    }
    if (props.readOnly) return;
    const p = toFlow(e);
    try {
      (e.target as Element).setPointerCapture(e.pointerId);
    } catch {
      // a pointer the element cannot capture still drags while it stays over the canvas
    }
    setDrag({ kind: 'node', id: n.id, dx: p.x - n.x, dy: p.y - n.y });
  };

  const onMove = (e: ReactPointerEvent) => {
    if (!drag) return;
    if (drag.kind === 'node') {
      const p = toFlow(e);
      props.onChange(moveNode(flow, drag.id, Math.round(p.x - drag.dx), Math.round(p.y - drag.dy)));
    } else {
      setView((v) => ({ ...v, x: drag.ox - (e.clientX - drag.sx) / v.zoom, y: drag.oy - (e.clientY - drag.sy) / v.zoom }));
    }
  };

  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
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
        onPointerUp={() => setDrag(null)}
        onWheel={(e) => zoomBy(e.deltaY < 0 ? 1.1 : 1 / 1.1)}
      >
        {flow.edges.map((e) => {
          const a = byId.get(e.from);
          const t = byId.get(e.to);
          if (!a || !t) return null;
          const ports = outPorts(a);
          const i = Math.max(0, ports.indexOf(e.from_port));
          const cls = ['flow-wire', delivered.has(e.id) ? 'delivered' : '', props.selected?.wire === e.id ? 'selected' : ''].join(' ');
          return (
            <path
              key={e.id}
              className={cls}
              data-testid="flow-wire"
              data-from={e.from}
              data-to={e.to}
              d={wirePath(a.x + NODE_W, portY(a, i, ports.length), t.x, t.y + NODE_H / 2)}
              onPointerDown={(ev) => {
                ev.stopPropagation();
                props.onSelect({ wire: e.id });
              }}
            />
          );
        })}
        {flow.nodes.map((n) => {
          const state = run?.states[n.id];
          const ports = outPorts(n);
          const output = run?.outputs[n.id];
          return (
            <g
              key={n.id}
              className={['flow-node', `kind-${n.kind}`, state ? `state-${state}` : '', props.selected?.node === n.id ? 'selected' : ''].join(' ')}
              data-testid="flow-node"
              data-id={n.id}
              data-state={state ?? ''}
              onPointerDown={(e) => onNodeDown(e, n)}
            >
              <rect x={n.x} y={n.y} width={NODE_W} height={NODE_H} rx={8} />
              <text className="flow-node-icon" x={n.x + 12} y={n.y + 24}>
                {kindInfo(n.kind).icon}
              </text>
              <text className="flow-node-title" x={n.x + 32} y={n.y + 24}>
                {nodeTitle(n).slice(0, 18)}
              </text>
              <text className="flow-node-kind" x={n.x + 32} y={n.y + 42}>
                {state ?? n.kind}
              </text>
              {hasInput(n) ? <circle className="flow-in" cx={n.x} cy={n.y + NODE_H / 2} r={5} /> : null}
              {ports.map((p, i) => (
                <g key={p + i}>
                  <circle
                    className={run?.chosen[n.id] === p ? 'flow-port chosen' : 'flow-port'}
                    data-testid="flow-port"
                    data-port={p}
                    cx={n.x + NODE_W}
                    cy={portY(n, i, ports.length)}
                    r={6}
                    onPointerDown={(e) => {
                      e.stopPropagation();
                      if (props.readOnly) return;
                      props.onProblem(null);
                      setWiring({ from: n.id, port: p });
                    }}
                  />
                  {n.kind === 'router' ? (
                    <text className={run?.chosen[n.id] === p ? 'flow-port-label chosen' : 'flow-port-label'} x={n.x + NODE_W + 9} y={portY(n, i, ports.length) + 4}>
                      {p}
                    </text>
                  ) : null}
                </g>
              ))}
              {output ? (
                <text className="flow-node-output" x={n.x} y={n.y + NODE_H + 14}>
                  {output.replace(/\s+/g, ' ').slice(-40)}
                </text>
              ) : null}
            </g>
          );
        })}
      </svg>
      <div className="flow-minimap" aria-hidden="true">
        <GraphDrawing flow={flow} className="flow-drawing" />
      </div>
    </div>
  );
}
