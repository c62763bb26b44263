import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { Debounced } from './autosave';
import { FlowCanvas } from './FlowCanvas';
import { flowRun, FlowsPage, SHELL_INPUT_MARK, startRun } from './FlowsPage';
import { KIND_PATHS, KindIcon } from './icons';
import { addWire, freeSpot, KINDS, NODE_H, NODE_W, outPorts, pruneEdges, removeNode, setConfig, startsNeedingInput, viewCentre, wireProblem, withFlowInput, type Flow, type FlowNode } from './model';
import { curvePath, routeWire, type Box } from './route';
import { deliveredWires, reduceEvents, reduceRun, runRows, startView, type FlowEvent, type RunRecord } from './run';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  flowRun.set(null);
  vi.useRealTimers();
});

const flow: Flow = {
  name: 'Triage',
  nodes: [
    { id: 's', kind: 'start', x: 0, y: 0, config: { text: 'hello' } },
    { id: 'r', kind: 'router', x: 200, y: 0, config: { routes: ' bug, ,feature ' } },
    { id: 'g', kind: 'gate', x: 400, y: 0, config: {} },
    { id: 'p', kind: 'prompt', x: 400, y: 100, config: {} },
    { id: 'o', kind: 'output', x: 600, y: 0, config: {} },
  ],
  edges: [
    { id: 'e1', from: 's', from_port: 'out', to: 'r' },
    { id: 'e2', from: 'r', from_port: 'bug', to: 'g' },
    { id: 'e3', from: 'r', from_port: 'feature', to: 'p' },
    { id: 'e4', from: 'g', from_port: 'out', to: 'o' },
  ],
};

describe('wire rules', () => {
  it.each<[string, string, string, string, string | null]>([
    ['a port to a node', 'g', 'out', 'p', null],
    ['into START', 'p', 'out', 's', 'Nothing can be wired into START.'],
    ['out of OUTPUT', 'o', 'out', 'p', 'OUTPUT has no output "out".'],
    ['a router route', 'r', 'feature', 'o', null],
    ['a port the router lacks', 'r', 'out', 'o', 'ROUTER has no output "out".'],
    ['to itself', 'p', 'out', 'p', 'A node cannot be wired to itself.'],
    ['twice', 's', 'out', 'r', 'That wire is already drawn.'],
  ])('%s', (_n, from, port, to, problem) => {
    expect(wireProblem(flow, from, port, to)).toBe(problem);
    expect(addWire(flow, from, port, to).edges.length).toBe(flow.edges.length + (problem ? 0 : 1));
  });

  it('reads router ports from the routes text and drops wires that lose their port or node', () => {
    expect(outPorts(flow.nodes[1])).toEqual(['bug', 'feature']);
    const renamed = setConfig(flow, 'r', 'routes', 'bug, question');
    expect(renamed.edges.map((e) => e.id)).toEqual(['e1', 'e2', 'e4']);
    expect(removeNode(flow, 'g').edges.map((e) => e.id)).toEqual(['e1', 'e3']);
    expect(pruneEdges(flow)).toBe(flow);
  });
});

describe('a new node', () => {
  const at = (x: number, y: number, id = `n${x}/${y}`): FlowNode => ({ id, kind: 'prompt', x, y, config: {} });
  const overlaps = (a: { x: number; y: number }, b: { x: number; y: number }) => Math.abs(a.x - b.x) < NODE_W + 20 && Math.abs(a.y - b.y) < NODE_H + 20;
  const centre = { x: 500, y: 300 };
  const crowd = [-1, 0, 1].flatMap((i) => [-1, 0, 1].map((j) => at(500 + i * 180, 300 + j * 70)));
  it.each<[string, FlowNode[], { x: number; y: number }, number]>([
    ['on an empty canvas', [], centre, 0],
    ['beside a node at the centre', [at(500, 300)], centre, 250],
    ['beside two nodes added one after the other', [at(500, 300), at(500, 390)], centre, 250],
    ['out of a crowded centre', crowd, centre, 450],
    ['a node left of the centre, partly in the way', [at(400, 290)], centre, 250],
    ['at the centre of a panned and zoomed view', [at(-200, -80)], viewCentre({ x: 300, y: 200, zoom: 2 }, 1200, 800), 0],
  ])('%s: nearest free spot, overlapping nothing', (_n, nodes, c, within) => {
    const spot = freeSpot(nodes, c);
    for (const n of nodes) expect(overlaps(spot, n), `${JSON.stringify(spot)} over ${n.id}`).toBe(false);
    expect(Math.hypot(spot.x - c.x, spot.y - c.y)).toBeLessThanOrEqual(within);
  });

  it('takes the middle of the view in flow units', () => {
    expect(viewCentre({ x: 0, y: 0, zoom: 1 }, 1000, 600)).toEqual({ x: 500 - NODE_W / 2, y: 300 - NODE_H / 2 });
    expect(viewCentre({ x: 300, y: 200, zoom: 2 }, 1200, 800)).toEqual({ x: 150 - NODE_W / 2, y: 100 - NODE_H / 2 });
  });

  it('lands a second node right of the first, as wires run', () => {
    const first = freeSpot([], centre);
    expect(freeSpot([at(first.x, first.y)], centre)).toEqual({ x: centre.x + NODE_W + 40, y: centre.y });
  });

  it('has an icon drawn for every kind', () => {
    for (const k of KINDS) {
      expect(KIND_PATHS[k.kind]?.d, k.kind).toMatch(/^M[\d .MLHVCAZ-]+$/);
      expect(KindIcon({ kind: k.kind }).props.children.props.d).toBe(KIND_PATHS[k.kind].d);
    }
  });
});

describe('shell input', () => {
  it.each([
    ['echo {{input}}', 'echo "$FLOW_INPUT"'],
    ['echo "{{input}}"', 'echo "$FLOW_INPUT"'],
    ['echo "got {{input}}!"', 'echo "got $FLOW_INPUT!"'],
    ["echo '{{input}}'", `echo ''"$FLOW_INPUT"''`],
    ["echo 'a \"{{input}}\"' {{input}}", `echo 'a \"'"$FLOW_INPUT"'\"' "$FLOW_INPUT"`],
    ['echo \\"{{input}}', 'echo \\""$FLOW_INPUT"'],
    ['wc -c', 'wc -c'],
  ])('%s becomes %s', (command, fixed) => {
    expect(withFlowInput(command)).toBe(fixed);
  });

  it('asks for the start text when a first node uses its input', () => {
    const flowOf = (config: Record<string, string>, kind: FlowNode['kind'] = 'prompt'): Flow => ({
      name: 'f',
      nodes: [
        { id: 's', kind: 'start', x: 0, y: 0, config: {} },
        { id: 'n', kind, x: 0, y: 0, config },
      ],
      edges: [{ id: 'e1', from: 's', from_port: 'out', to: 'n' }],
    });
    expect(startsNeedingInput(flowOf({ template: 'Sum up {{input}}' })).map((n) => n.id)).toEqual(['s']);
    expect(startsNeedingInput(flowOf({}))).toHaveLength(1);
    expect(startsNeedingInput(flowOf({ template: 'Write a poem' }))).toHaveLength(0);
    expect(startsNeedingInput(flowOf({ command: 'wc -c <<< "${FLOW_INPUT}"' }, 'shell'))).toHaveLength(1);
    expect(startsNeedingInput(flowOf({ command: 'printenv FLOW_INPUT | wc -c' }, 'shell'))).toHaveLength(1);
    expect(startsNeedingInput(flowOf({ command: 'echo $FLOW_INPUTS' }, 'shell'))).toHaveLength(0);
    expect(startsNeedingInput(flowOf({ command: 'ls' }, 'shell'))).toHaveLength(0);
    expect(startsNeedingInput(flowOf({ routes: 'bug, feature' }, 'router'))).toHaveLength(1);
    expect(startsNeedingInput(flowOf({}, 'merge'))).toHaveLength(0);
    expect(startsNeedingInput({ ...flowOf({ template: '{{input}}' }), edges: [] })).toHaveLength(0);
  });
});

const record: RunRecord = {
  id: 'run1', flow_name: 'Triage', started_at: '2026-03-14T09:15:02Z', finished_at: '2026-03-14T09:15:04Z', status: 'done', result: 'exit 0\ngot:hello',
  nodes: [{ id: 's', title: 'START', kind: 'start', state: 'done', output: 'hello', error: null }], log: ['09:15:02  run Triage', '09:15:04  finished'],
};

describe('wire routes', () => {
  // Whether a path of straight runs (M, H, V) passes through a box.
  function meets(path: string, b: Box): boolean {
    let x = 0;
    let y = 0;
    for (const [, op, a, c] of path.matchAll(/([MHV])(-?[\d.]+)(?:,(-?[\d.]+))?/g)) {
      const [px, py] = [x, y];
      if (op === 'M') [x, y] = [Number(a), Number(c)];
      else if (op === 'H') x = Number(a);
      else y = Number(a);
      if (op === 'M') continue;
      const [x0, x1] = [Math.min(px, x), Math.max(px, x)];
      const [y0, y1] = [Math.min(py, y), Math.max(py, y)];
      if (x1 > b.x && x0 < b.x + b.w && y1 > b.y && y0 < b.y + b.h) return true;
    }
    return false;
  }
  const node = (x: number, y: number): Box => ({ x, y, w: 170, h: 56 });

  it('keeps the curve when it clears the other nodes, else goes around them', () => {
    expect(routeWire(170, 28, 400, 28, [node(200, 200)])).toBe(curvePath(170, 28, 400, 28));
    for (const boxes of [[node(300, 0)], [node(300, 0), node(300, 70)], [node(300, 0), node(520, -50), node(300, -80)], [node(-300, 0)]]) {
      const path = routeWire(170, 28, 700, 28, boxes);
      if (boxes[0].x < 0) {
        expect(path).toBe(curvePath(170, 28, 700, 28));
        continue;
      }
      expect(path).toMatch(/^M170,28 H/);
      expect(path.endsWith('H700')).toBe(true);
      for (const b of boxes) expect(meets(path, b), `${path} meets ${JSON.stringify(b)}`).toBe(false);
    }
    // A wire back to an earlier node leaves its port to the right and comes in from the left.
    const back = routeWire(570, 28, 0, 28, [node(200, 0)]);
    expect(back).toMatch(/^M570,28 H598 V/);
    expect(meets(back, node(200, 0))).toBe(false);
  });
});

describe('routed wires on layouts', () => {
  // Points along a path of M, H, V and C steps.
  function points(path: string): [number, number][] {
    const out: [number, number][] = [];
    let [x, y] = [0, 0];
    for (const [, op, args] of path.matchAll(/([MHVC])([^MHVC]*)/g)) {
      const v = args.split(/[ ,]+/).filter(Boolean).map(Number);
      const [px, py] = [x, y];
      if (op === 'M') [x, y] = v;
      else if (op === 'H') x = v[0];
      else if (op === 'V') y = v[0];
      else [x, y] = [v[4], v[5]];
      for (let i = 1; i <= 50 && op !== 'M'; ++i) {
        const t = i / 50;
        const u = 1 - t;
        out.push(op === 'C' ? [u * u * u * px + 3 * u * u * t * v[0] + 3 * u * t * t * v[2] + t * t * t * x, u * u * u * py + 3 * u * u * t * v[1] + 3 * u * t * t * v[3] + t * t * t * y] : [px + (x - px) * t, py + (y - py) * t]);
      }
    }
    return out;
  }
  const n = (id: string, x: number, y: number): FlowNode => ({ id, kind: 'prompt', x, y, config: {} });
  const wire = (from: string, to: string) => ({ from, to });
  it.each<[string, FlowNode[], { from: string; to: string }[]]>([
    ['a node between the ends', [n('a', 0, 0), n('b', 260, 0), n('c', 520, 0)], [wire('a', 'c'), wire('a', 'b'), wire('b', 'c')]],
    ['a column in the way', [n('a', 0, 100), n('b', 260, 0), n('c', 260, 90), n('d', 260, 180), n('e', 520, 100)], [wire('a', 'e')]],
    ['a wire back to an earlier node', [n('a', 0, 0), n('b', 260, 0), n('c', 520, 0)], [wire('c', 'a')]],
    ['two nodes added to an empty flow', [n('start-1', 40, 120), n('output-1', 420, 120), n('prompt-1', 230, 90), n('shell-1', 440, 200)], [wire('start-1', 'output-1')]],
    ['a node just left of the input', [n('a', 0, 0), n('b', 400, 10), n('c', 585, 0)], [wire('a', 'c')]],
    ['a node just right of the source', [n('a', 0, 0), n('b', 185, -20), n('c', 600, 0)], [wire('a', 'c')]],
  ])('%s: no wire crosses a node, its own two included', (_n, nodes, wires) => {
    for (const w of wires) {
      const problem = crossing(nodes, w.from, w.to);
      expect(problem, problem ?? '').toBeNull();
    }
  });

  it('crosses no node on 300 layouts of nodes placed as the palette places them', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const problems: string[] = [];
    for (let layout = 0; layout < 300; ++layout) {
      const nodes: FlowNode[] = [];
      const count = 3 + Math.floor(random() * 8);
      for (let i = 0; i < count; ++i) nodes.push({ ...freeSpot(nodes, { x: Math.round(random() * 900), y: Math.round(random() * 500) }), id: `n${i}`, kind: 'prompt', config: {} });
      for (let k = 0; k < 4; ++k) {
        const [a, b] = [nodes[Math.floor(random() * count)], nodes[Math.floor(random() * count)]];
        const problem = a === b ? null : crossing(nodes, a.id, b.id);
        if (problem) problems.push(problem);
      }
    }
    expect(problems).toEqual([]);
  });

  // Where the routed wire from `from` to `to` passes through a node, or null.
  function crossing(nodes: readonly FlowNode[], from: string, to: string): string | null {
    const boxes = new Map(nodes.map((x) => [x.id, { x: x.x, y: x.y, w: NODE_W, h: NODE_H }]));
    const [a, b] = [boxes.get(from)!, boxes.get(to)!];
    const others = [...boxes].filter(([id]) => id !== from && id !== to).map(([, box]) => box);
    const path = routeWire(a.x + a.w, a.y + a.h / 2, b.x, b.y + b.h / 2, others, [a, b]);
    for (const [x, y] of points(path))
      for (const o of [...others, a, b]) if (x > o.x && x < o.x + o.w && y > o.y && y < o.y + o.h) return `${from}→${to} ${path} at ${x},${y}`;
    return null;
  }
});

describe('run events', () => {
  it('tracks states, router choices, delivered wires and decisions, and takes nothing after finished', () => {
    const events: FlowEvent[] = [
      { type: 'run_started', run_id: 'run1', flow_name: 'Triage' },
      { type: 'node_state', node_id: 's', state: 'waiting' },
      { type: 'node_state', node_id: 's', state: 'done' },
      { type: 'node_state', node_id: 'r', state: 'running' },
      { type: 'node_output', node_id: 'r', text: 'thinking' },
      { type: 'node_output', node_id: 'r', text: '-> bug' },
      { type: 'chosen', node_id: 'r', port: 'bug' },
      { type: 'node_state', node_id: 'r', state: 'done' },
      { type: 'node_state', node_id: 'g', state: 'gate' },
      { type: 'decision', node_id: 'g', kind: 'gate', note: 'Continue?', text: 'hello' },
      { type: 'log', text: '09:15:03  -> HUMAN GATE' },
    ];
    let v = events.reduce(reduceRun, startView(flow));
    // A frame's batch comes to the same view, and leaves the one before alone.
    const before = startView(flow);
    expect(reduceEvents(before, events)).toEqual(v);
    expect(before).toEqual(startView(flow));
    expect(v.log).toEqual(['09:15:03  -> HUMAN GATE']);
    expect(v.runId).toBe('run1');
    expect(v.states).toEqual({ s: 'done', r: 'done', g: 'gate' });
    expect(v.outputs.r).toBe('-> bug');
    expect([...deliveredWires(v)]).toEqual(['e1', 'e2']);
    expect(v.decisions).toEqual({ g: { kind: 'gate', note: 'Continue?', text: 'hello' } });
    v = reduceRun(v, { type: 'decision_resolved', node_id: 'g', allowed: true });
    expect(v.decisions).toEqual({});
    v = reduceRun(v, { type: 'finished', record });
    const after = reduceRun(v, { type: 'node_state', node_id: 'o', state: 'running' });
    expect(after).toBe(v);
    expect(v.record).toBe(record);
  });
});

describe('run events on the page', () => {
  it('are applied once a frame, and "finished" at once', () => {
    const fake = fakeBridge();
    let channel: unknown = null;
    fake.on('flow_run', (a) => ((channel = a.onEvent), new Promise(() => {})));
    const frames: (() => void)[] = [];
    startRun(flow, () => {}, (cb) => (frames.push(cb), () => {}));
    let updates = 0;
    const stop = flowRun.subscribe(() => updates++);
    return Promise.resolve().then(() => {
      for (let i = 0; i < 1000; i++) fake.send(channel, { type: 'node_output', node_id: 'p', text: `line ${i}` });
      expect(frames).toHaveLength(1);
      expect(updates).toBe(0);
      frames[0]();
      expect(updates).toBe(1);
      expect(flowRun.get()?.outputs.p).toBe('line 999');
      fake.send(channel, { type: 'node_state', node_id: 'p', state: 'done' });
      fake.send(channel, { type: 'finished', record });
      expect(updates).toBe(2);
      expect(flowRun.get()?.states.p).toBe('done');
      expect(flowRun.get()?.record).toBe(record);
      stop();
    });
  });
});

describe('autosave', () => {
  it('saves once, half a second after the last change, and flushes what is pending', () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    const d = new Debounced<number>((v) => saved.push(v), 500);
    d.push(1);
    vi.advanceTimersByTime(400);
    d.push(2);
    vi.advanceTimersByTime(400);
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(saved).toEqual([2]);
    d.push(3);
    d.flush();
    d.flush();
    expect(saved).toEqual([2, 3]);
  });
});

describe('flows page', () => {
  const shellFlow: Flow = {
    name: 'Echo',
    nodes: [
      { id: 's', kind: 'start', x: 40, y: 40, config: { text: 'hello' } },
      { id: 'sh', kind: 'shell', x: 260, y: 40, config: { command: 'printf \'got:%s\' "$FLOW_INPUT"' } },
      { id: 'o', kind: 'output', x: 480, y: 40, config: {} },
    ],
    edges: [
      { id: 'e1', from: 's', from_port: 'out', to: 'sh' },
      { id: 'e2', from: 'sh', from_port: 'out', to: 'o' },
    ],
  };

  it('opens the autosave, runs with a decision, keeps the canvas read-only meanwhile, and shows the result', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = fakeBridge();
    fake.on('list_all_models', []);
    fake.on('flow_autosave_get', shellFlow);
    fake.on('flow_autosave_set', null);
    fake.on('flow_decide', null);
    let channel: unknown = null;
    fake.on('flow_run', (a) => ((channel = a.onEvent), 'run1'));
    m = await mount(<FlowsPage />);
    expect([...m.el.querySelectorAll('[data-testid=flow-node] .flow-node-title')].map((t) => t.textContent)).toEqual(['START', 'SHELL', 'OUTPUT']);
    expect(m.el.querySelectorAll('[data-testid=flow-wire]')).toHaveLength(2);
    // Opening writes nothing back.
    await act(async () => vi.advanceTimersByTime(1000));
    expect(fake.callsOf('flow_autosave_set')).toEqual([]);

    // The shell command reads $FLOW_INPUT, so Run asks for it first.
    await click(button(m.el, 'Run'));
    const asked = m.el.querySelector('[role=dialog]') as HTMLElement;
    expect((asked.querySelector('[data-testid=run-input]') as HTMLTextAreaElement).value).toBe('hello');
    await click(button(asked, 'Run'));
    expect(fake.callsOf('flow_run')[0].flow).toEqual(shellFlow);
    // Events are drawn once a frame.
    const send = async (ev: FlowEvent) => {
      await act(async () => fake.send(channel, ev));
      await act(async () => vi.advanceTimersByTime(20));
    };
    await send({ type: 'run_started', run_id: 'run1', flow_name: 'Echo' });
    await send({ type: 'node_state', node_id: 's', state: 'running' });
    await send({ type: 'node_output', node_id: 's', text: 'hello' });
    await send({ type: 'node_state', node_id: 's', state: 'done' });
    await send({ type: 'node_state', node_id: 'sh', state: 'running' });
    await send({ type: 'node_state', node_id: 'sh', state: 'gate' });
    await send({ type: 'decision', node_id: 'sh', kind: 'shell', note: 'Run this command?', text: "printf 'got:%s' \"$FLOW_INPUT\"\nin /home/u · input 5 bytes" });
    expect(m.el.querySelector('[data-testid=flow-canvas]')?.classList.contains('read-only')).toBe(true);
    expect((m.el.querySelector('[aria-label="Flow name"]') as HTMLInputElement).disabled).toBe(true);
    const decision = m.el.querySelector('[data-testid=decision]') as HTMLElement;
    expect(decision.textContent).toContain('Run this command?');
    expect(decision.querySelector('pre.mono')?.textContent).toContain('printf');
    await click(button(decision, 'Allow'));
    expect(fake.callsOf('flow_decide')).toEqual([{ runId: 'run1', nodeId: 'sh', allow: true }]);
    await send({ type: 'decision_resolved', node_id: 'sh', allowed: true });
    await send({ type: 'node_output', node_id: 'sh', text: 'exit 0\ngot:hello' });
    await send({ type: 'node_state', node_id: 'sh', state: 'done' });
    expect(m.el.querySelectorAll('.flow-wire.delivered')).toHaveLength(2);
    await send({ type: 'node_state', node_id: 'o', state: 'running' });
    await send({ type: 'node_output', node_id: 'o', text: 'exit 0\ngot:hello' });
    await send({ type: 'node_state', node_id: 'o', state: 'done' });
    const done = (id: string, title: string, kind: string, output: string) => ({ id, title, kind, state: 'done' as const, output, error: null });
    const nodes = [done('s', 'START', 'start', 'hello'), done('sh', 'SHELL', 'shell', 'exit 0\ngot:hello'), done('o', 'OUTPUT', 'output', 'exit 0\ngot:hello')];
    await send({ type: 'finished', record: { ...record, flow_name: 'Echo', nodes } });
    await flush();
    expect(m.el.querySelector('[data-testid=run-status]')?.textContent).toBe('Done');
    expect(m.el.querySelector('[data-testid=run-result]')?.textContent?.trim()).toBe('exit 0\ngot:hello');
    // One row per node in run order, each output shown once.
    const rows = [...m.el.querySelectorAll('[data-testid=flow-run] [data-testid=node-output]')];
    expect(rows.map((r) => r.getAttribute('data-node'))).toEqual(['s', 'sh', 'o']);
    expect(rows.map((r) => r.querySelectorAll('pre, [data-testid=run-result]').length)).toEqual([1, 1, 1]);
    expect(m.el.querySelector('[data-testid=flow-run]')?.textContent?.split('got:hello')).toHaveLength(3);
    expect(m.el.querySelector('[data-testid=flow-canvas]')?.classList.contains('read-only')).toBe(false);
  });

  it('shows a refused run, asks before replacing another saved flow, and lists templates with drawings', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', []);
    fake.on('flow_autosave_get', null);
    fake.on('flow_autosave_set', null);
    fake.on('flow_run', () => {
      throw 'The flow needs a START node.';
    });
    fake.on('flow_save_check', { file: 'Untitled flow', name: 'Untitled flow', nodes: 7, updated_at: '2026-03-14T09:15:02Z' });
    fake.on('flow_save', (a) => ({ file: 'Untitled flow', name: (a.flow as Flow).name, nodes: 2, updated_at: '2026-03-14T09:16:00Z' }));
    fake.on('flow_templates', [
      { id: 'builtin.idea-build', name: 'Idea → Build', blurb: 'roll an idea', category: 'BUILT-IN', file: null, flow: shellFlow },
      { id: 'user.mine', name: 'Mine', blurb: '', category: 'MINE', file: 'mine', flow: shellFlow },
    ]);
    m = await mount(<FlowsPage />);
    await click(button(m.el, 'Run'));
    expect(m.el.querySelector('[data-testid=flow-problem]')?.textContent).toBe('The flow needs a START node.');

    await click(button(m.el, 'Save'));
    const dialog = m.el.querySelector('[role=alertdialog]') as HTMLElement;
    expect(dialog.textContent).toContain('"Untitled flow" (7 nodes');
    expect(fake.callsOf('flow_save')).toEqual([]);
    await click(button(dialog, 'Replace'));
    expect(fake.callsOf('flow_save')[0]).toMatchObject({ overwrite: true, openedFrom: null });

    await click(button(m.el, 'Templates'));
    const cards = m.el.querySelectorAll('[data-testid=template]');
    expect(cards).toHaveLength(2);
    expect(cards[0].querySelectorAll('rect')).toHaveLength(3);
    expect(cards[0].querySelector('button.danger')).toBeNull();
    await click(button(cards[0] as HTMLElement, 'Use'));
    expect([...m.el.querySelectorAll('[data-testid=flow-node]')].map((n) => n.getAttribute('data-id'))).toEqual(['s', 'sh', 'o']);
  });

  it('undoes and redoes every kind of edit, Ctrl+Z and Ctrl+Shift+Z, and adds nodes in the view', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', []);
    fake.on('ziruvevir_pick', null);
    fake.on('flow_autosave_get', shellFlow);
    fake.on('flow_autosave_set', null);
    m = await mount(<FlowsPage />);
    const count = () => m!.el.querySelectorAll('[data-testid=flow-node]').length;
    const key = async (shift: boolean) => {
      await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: shift ? 'Z' : 'z', ctrlKey: true, shiftKey: shift })));
      await flush();
    };
    // Delete.
    await click(m.el.querySelector('[data-testid=flow-node][data-id=sh] .flow-node-title'));
    await act(async () => m!.el.querySelector('[data-testid=flow-canvas]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true })));
    await flush();
    expect(count()).toBe(2);
    await key(false);
    expect(count()).toBe(3);
    await key(true);
    expect(count()).toBe(2);
    await key(false);
    // Add, then a field typed in two steps undoes as one.
    await click([...m.el.querySelectorAll('.flow-palette button')][0]);
    expect(count()).toBe(4);
    const name = m.el.querySelector('[aria-label="Flow name"]') as HTMLInputElement;
    await type(name, 'Ec');
    await type(name, 'Echo two');
    await key(false);
    expect(name.value).toBe(shellFlow.name);
    await key(false);
    expect(count()).toBe(3);
    expect(button(m.el, 'Redo')?.disabled).toBe(false);
    await click(button(m.el, 'Redo'));
    expect(count()).toBe(4);
  });

  it('warns of {{input}} in a shell command and writes "$FLOW_INPUT" in its place', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', []);
    fake.on('flow_autosave_get', { ...shellFlow, nodes: shellFlow.nodes.map((n) => (n.id === 'sh' ? { ...n, config: { command: 'echo {{input}}' } } : n)) });
    fake.on('flow_autosave_set', null);
    fake.on('flow_run', 'run1');
    m = await mount(<FlowsPage />);
    await click(m.el.querySelector('[data-testid=flow-node][data-id=sh] .flow-node-title'));
    const inspector = m.el.querySelector('[data-testid=inspector]') as HTMLElement;
    expect(inspector.querySelector('[data-testid=shell-input-mark]')?.textContent).toContain(SHELL_INPUT_MARK);
    expect(SHELL_INPUT_MARK).toBe("Shell commands do not fill in {{input}}; the previous node's output is in $FLOW_INPUT.");
    // The command does not read its input yet, so Run starts at once.
    await click(button(m.el, 'Run'));
    expect(m.el.querySelector('[role=dialog]')).toBeNull();
    expect(fake.callsOf('flow_run')).toHaveLength(1);
    flowRun.set(null);
    await flush();
    await click(button(m.el.querySelector('[data-testid=inspector]') as HTMLElement, 'Use "$FLOW_INPUT"'));
    expect((m.el.querySelector('[data-testid=inspector] textarea') as HTMLTextAreaElement).value).toBe('echo "$FLOW_INPUT"');
    expect(m.el.querySelector('[data-testid=shell-input-mark]')).toBeNull();
    expect(m.el.querySelector('[data-testid=inspector]')?.textContent).toContain("The previous node's output is in $FLOW_INPUT.");
    // Now it does: Run asks, and Cancel starts nothing.
    await click(button(m.el, 'Run'));
    await click(button(m.el.querySelector('[role=dialog]') as HTMLElement, 'Cancel'));
    expect(m.el.querySelector('[role=dialog]')).toBeNull();
    expect(fake.callsOf('flow_run')).toHaveLength(1);
    await click(button(m.el, 'Run'));
    await type(m.el.querySelector('[data-testid=run-input]'), 'world');
    await click(button(m.el.querySelector('[role=dialog]') as HTMLElement, 'Run'));
    expect((fake.callsOf('flow_run')[1].flow as Flow).nodes[0].config.text).toBe('world');
  });

  it('lists the run in the order the nodes ran, not the order they were added', () => {
    const added: Flow = { ...shellFlow, nodes: [shellFlow.nodes[2], shellFlow.nodes[0], shellFlow.nodes[1]] };
    const events: FlowEvent[] = ['s', 'sh', 'o'].flatMap((id) => [
      { type: 'node_state', node_id: id, state: 'running' },
      { type: 'node_output', node_id: id, text: `${id} out` },
      { type: 'node_state', node_id: id, state: 'done' },
    ]);
    const v = reduceEvents(startView(added), events);
    expect(runRows(v).map((r) => [r.id, r.output])).toEqual([['s', 's out'], ['sh', 'sh out'], ['o', 'o out']]);
  });

  it('lands a described draft on the canvas with its warnings, model and attempts', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', []);
    fake.on('flow_autosave_get', null);
    fake.on('flow_autosave_set', null);
    fake.on('flow_describe', { flow: shellFlow, warnings: ['Dropped a wire into START: it has no input.', 'Shell SHELL runs in your home folder: ls'], model: 'qwen3:8b', attempts: 2 });
    m = await mount(<FlowsPage />);
    await click(button(m.el, 'Describe'));
    expect(button(m.el, 'Draft')?.disabled).toBe(true);
    await type(m.el.querySelector('[data-testid=describe-text]'), 'echo hello');
    expect(m.el.querySelector('[data-testid=describe-count]')?.textContent).toBe('10 / 4,000');
    await click(button(m.el, 'Draft'));
    expect(fake.callsOf('flow_describe')).toEqual([{ description: 'echo hello', model: null }]);
    expect(m.el.querySelector('[role=dialog]')).toBeNull();
    expect([...m.el.querySelectorAll('[data-testid=flow-node]')].map((n) => n.getAttribute('data-id'))).toEqual(['s', 'sh', 'o']);
    expect([...m.el.querySelectorAll('[data-testid=draft-warnings] li')].map((l) => l.textContent)).toEqual([
      'Dropped a wire into START: it has no input.',
      'Shell SHELL runs in your home folder: ls',
    ]);
    expect(m.el.querySelector('[data-testid=draft]')?.textContent).toContain('Drafted with qwen3:8b in 2 attempts.');
  });
});

describe('canvas', () => {
  const small: Flow = {
    name: 'Small',
    nodes: [
      { id: 's', kind: 'start', x: 0, y: 0, config: {} },
      { id: 'p', kind: 'prompt', x: 220, y: 0, config: {} },
      { id: 'o', kind: 'output', x: 440, y: 0, config: {} },
    ],
    edges: [],
  };
  const mouse = (type: string, el: Element | null) =>
    act(async () => {
      el!.dispatchEvent(new MouseEvent(type, { bubbles: true }));
    });

  it('draws a wire from a port to the node it is dropped on, never into START', async () => {
    const changes: Flow[] = [];
    const problems: (string | null)[] = [];
    m = await mount(
      <FlowCanvas flow={small} readOnly={false} run={null} selected={null} onSelect={() => {}} onChange={(f) => changes.push(f)} onDelete={() => {}} onProblem={(p) => problems.push(p)} />,
    );
    const port = (id: string) => m!.el.querySelector(`[data-testid=flow-node][data-id=${id}] [data-testid=flow-port]`);
    const node = (id: string) => m!.el.querySelector(`[data-testid=flow-node][data-id=${id}] .flow-node-title`);
    expect(m.el.querySelector('[data-testid=flow-node][data-id=o] [data-testid=flow-port]')).toBeNull();
    await mouse('mousedown', port('s'));
    await mouse('mouseup', node('p'));
    expect(changes.at(-1)?.edges).toEqual([{ id: 'e1', from: 's', from_port: 'out', to: 'p' }]);
    await mouse('mousedown', port('p'));
    await mouse('mouseup', node('s'));
    expect(problems.at(-1)).toBe('Nothing can be wired into START.');
    expect(changes).toHaveLength(1);
  });
});
