// Wires that go around nodes: the usual curve from a port to an input when
// it clears every other node, else a path out of the port, along a lane above
// or below the nodes in its way, and into the input from the left.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The room kept between a routed wire and a node.
const GAP = 14;
const SAMPLES = 24;

function curveControls(x1: number, x2: number): number {
  return Math.max(40, Math.abs(x2 - x1) / 2);
}

export function curvePath(x1: number, y1: number, x2: number, y2: number): string {
  const dx = curveControls(x1, x2);
  return `M${x1},${y1} C${x1 + dx},${y1} ${x2 - dx},${y2} ${x2},${y2}`;
}

function inside(b: Box, x: number, y: number): boolean {
  return x > b.x - GAP / 2 && x < b.x + b.w + GAP / 2 && y > b.y - GAP / 2 && y < b.y + b.h + GAP / 2;
}

// The boxes the curve passes through.
function crossed(x1: number, y1: number, x2: number, y2: number, boxes: readonly Box[]): Box[] {
  const dx = curveControls(x1, x2);
  const [ax, bx] = [x1 + dx, x2 - dx];
  const hit = new Set<Box>();
  for (let i = 1; i < SAMPLES; ++i) {
    const t = i / SAMPLES;
    const u = 1 - t;
    const x = u * u * u * x1 + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * x2;
    const y = u * u * u * y1 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y2;
    for (const b of boxes) if (inside(b, x, y)) hit.add(b);
  }
  return [...hit];
}

// A lane from `start` moved past every box that the run from xa to xb would
// cross, upwards (dir -1) or downwards (dir 1).
function lane(start: number, dir: -1 | 1, xa: number, xb: number, boxes: readonly Box[]): number {
  const [lo, hi] = xa < xb ? [xa, xb] : [xb, xa];
  let y = start;
  for (let moved = true, n = 0; moved && n <= boxes.length; ++n) {
    moved = false;
    for (const b of boxes) {
      if (b.x + b.w < lo - GAP || b.x > hi + GAP) continue;
      if (y > b.y - GAP && y < b.y + b.h + GAP) {
        y = dir < 0 ? b.y - GAP : b.y + b.h + GAP;
        moved = true;
      }
    }
  }
  return y;
}

// How far a wire runs straight out of a port (dir 1) or into an input
// (dir -1) before it turns: its usual length, or half the room left before a
// node in its row, so that it turns before it reaches that node.
function stub(x: number, y: number, dir: -1 | 1, boxes: readonly Box[]): number {
  let room = Infinity;
  for (const b of boxes) {
    if (y <= b.y - GAP / 2 || y >= b.y + b.h + GAP / 2) continue;
    const gap = dir > 0 ? b.x - x : x - (b.x + b.w);
    if (gap >= 0) room = Math.min(room, gap);
  }
  return Math.max(2, Math.min(GAP * 2, room / 2));
}

// The path of a wire from (x1, y1) to (x2, y2) that keeps clear of `boxes`
// (the nodes other than its two ends).
export function routeWire(x1: number, y1: number, x2: number, y2: number, boxes: readonly Box[]): string {
  const hit = crossed(x1, y1, x2, y2, boxes);
  if (!hit.length) return curvePath(x1, y1, x2, y2);
  const xa = x1 + stub(x1, y1, 1, boxes);
  const xb = x2 - stub(x2, y2, -1, boxes);
  const top = Math.min(...hit.map((b) => b.y)) - GAP;
  const bottom = Math.max(...hit.map((b) => b.y + b.h)) + GAP;
  const up = lane(top, -1, xa, xb, boxes);
  const down = lane(bottom, 1, xa, xb, boxes);
  const cost = (y: number) => Math.abs(y - y1) + Math.abs(y - y2);
  const y = cost(up) <= cost(down) ? up : down;
  return `M${x1},${y1} H${xa} V${y} H${xb} V${y2} H${x2}`;
}
