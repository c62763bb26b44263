// Wires that go around nodes: the usual curve from a port to an input when
// it clears every node, else straight runs out of the port to the right and
// into the input from the left that keep clear of every node: along one lane
// above or below the nodes in the way when that is clear, else the shortest
// such path with the fewest turns.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The room kept between a routed wire and a node.
const GAP = 14;
// What one turn costs, in pixels of length.
const TURN = 40;

function curveControls(x1: number, x2: number): number {
  return Math.max(40, Math.abs(x2 - x1) / 2);
}

export function curvePath(x1: number, y1: number, x2: number, y2: number): string {
  const dx = curveControls(x1, x2);
  return `M${x1},${y1} C${x1 + dx},${y1} ${x2 - dx},${y2} ${x2},${y2}`;
}

// Whether (x, y) lies inside `b` grown by `m` on every side.
function inside(b: Box, x: number, y: number, m: number): boolean {
  return x > b.x - m && x < b.x + b.w + m && y > b.y - m && y < b.y + b.h + m;
}

// Whether the curve passes through a node: one of `boxes` with room around
// it, or one of its own two ends.
function curveMeets(x1: number, y1: number, x2: number, y2: number, boxes: readonly Box[], ends: readonly Box[]): boolean {
  const dx = curveControls(x1, x2);
  const [ax, bx] = [x1 + dx, x2 - dx];
  // A point every few pixels of the curve's hull.
  const samples = Math.max(24, Math.ceil((Math.abs(x2 - x1) + Math.abs(y2 - y1) + 2 * dx) / 4));
  for (let i = 1; i < samples; ++i) {
    const t = i / samples;
    const u = 1 - t;
    const x = u * u * u * x1 + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * x2;
    const y = u * u * u * y1 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y2;
    const nearEnd = Math.abs(x - x1) + Math.abs(y - y1) < 2 * GAP || Math.abs(x - x2) + Math.abs(y - y2) < 2 * GAP;
    if (boxes.some((b) => inside(b, x, y, GAP / 2)) || (!nearEnd && ends.some((b) => inside(b, x, y, GAP / 2)))) return true;
  }
  return false;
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

// Whether the straight run from (ax, ay) to (bx, by) keeps clear of `boxes`
// grown by half the room.
function runClear(ax: number, ay: number, bx: number, by: number, boxes: readonly Box[]): boolean {
  const [x0, x1] = ax < bx ? [ax, bx] : [bx, ax];
  const [y0, y1] = ay < by ? [ay, by] : [by, ay];
  const m = GAP / 2;
  return boxes.every((b) => x1 <= b.x - m || x0 >= b.x + b.w + m || y1 <= b.y - m || y0 >= b.y + b.h + m);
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

// Whether every straight run through `points` keeps clear of `boxes`.
const pathClear = (points: readonly [number, number][], boxes: readonly Box[]) => points.every(([x, y], k) => !k || runClear(points[k - 1][0], points[k - 1][1], x, y, boxes));

const sortedUnique = (v: number[]) => [...new Set(v)].sort((a, b) => a - b);

// A binary heap of [cost, item] pairs, cheapest first.
class Heap {
  private a: [number, number][] = [];
  get size(): number {
    return this.a.length;
  }
  push(cost: number, item: number): void {
    const a = this.a;
    a.push([cost, item]);
    for (let i = a.length - 1; i > 0; ) {
      const p = (i - 1) >> 1;
      if (a[p][0] <= a[i][0]) break;
      [a[p], a[i]] = [a[i], a[p]];
      i = p;
    }
  }
  pop(): [number, number] {
    const a = this.a;
    const top = a[0];
    const last = a.pop()!;
    if (a.length) {
      a[0] = last;
      for (let i = 0; ; ) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        if (l < a.length && a[l][0] < a[m][0]) m = l;
        if (r < a.length && a[r][0] < a[m][0]) m = r;
        if (m === i) break;
        [a[m], a[i]] = [a[i], a[m]];
        i = m;
      }
    }
    return top;
  }
}

// Directions: right, down, left, up.
const DX = [1, 0, -1, 0];
const DY = [0, 1, 0, -1];

// The first index of sorted `v` whose value is above `x`.
function above(v: readonly number[], x: number): number {
  let lo = 0;
  let hi = v.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (v[mid] > x) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Marks in `cells` (rows of `nx`) every point (xs[i], ys[j]) that lies
// inside a box grown by half the room.
function mark(cells: Uint8Array, xs: readonly number[], ys: readonly number[], nx: number, boxes: readonly Box[]): void {
  const m = GAP / 2;
  for (const b of boxes) {
    const i1 = above(xs, b.x - m);
    const i2 = above(xs, b.x + b.w + m - 1e-9);
    const j1 = above(ys, b.y - m);
    const j2 = above(ys, b.y + b.h + m - 1e-9);
    for (let j = j1; j < j2; ++j) cells.fill(1, j * nx + i1, j * nx + i2);
  }
}

const middles = (v: readonly number[]) => v.slice(1).map((x, i) => (x + v[i]) / 2);

// The corner points of the cheapest run of straight lines from (sx, sy),
// leaving to the right, to (tx, ty), arriving from the left or from above or
// below, on the lines that pass a node's sides at the room's distance; null
// when there is none. The lines lie outside every grown box, so a step to a
// neighbouring point is clear when both points and the middle between them
// are.
function gridPath(sx: number, sy: number, tx: number, ty: number, boxes: readonly Box[]): [number, number][] | null {
  const xs = sortedUnique([sx, tx, ...boxes.flatMap((b) => [b.x - GAP, b.x + b.w + GAP])]);
  const ys = sortedUnique([sy, ty, ...boxes.flatMap((b) => [b.y - GAP, b.y + b.h + GAP])]);
  const nx = xs.length;
  const ny = ys.length;
  const points = new Uint8Array(nx * ny);
  mark(points, xs, ys, nx, boxes);
  // Steps to the right from (i, j) at [j * (nx - 1) + i], steps down at [j * nx + i].
  const across = new Uint8Array((nx - 1) * ny);
  mark(across, middles(xs), ys, nx - 1, boxes);
  const down = new Uint8Array(nx * (ny - 1));
  mark(down, xs, middles(ys), nx, boxes);
  const open = (i: number, j: number, e: number): boolean => {
    if (e === 0) return !across[j * (nx - 1) + i];
    if (e === 2) return !across[j * (nx - 1) + i - 1];
    if (e === 1) return !down[j * nx + i];
    return !down[(j - 1) * nx + i];
  };
  const at = (i: number, j: number, d: number) => (j * nx + i) * 4 + d;
  const si = xs.indexOf(sx);
  const sj = ys.indexOf(sy);
  const ti = xs.indexOf(tx);
  const tj = ys.indexOf(ty);
  if (points[sj * nx + si] || points[tj * nx + ti]) return null;
  const cost = new Float64Array(nx * ny * 4).fill(Infinity);
  const from = new Int32Array(nx * ny * 4).fill(-1);
  const guess = (i: number, j: number) => Math.abs(xs[i] - tx) + Math.abs(ys[j] - ty);
  const heap = new Heap();
  cost[at(si, sj, 0)] = 0;
  heap.push(guess(si, sj), at(si, sj, 0));
  while (heap.size) {
    const [, s] = heap.pop();
    const d = s % 4;
    const cell = (s - d) / 4;
    const i = cell % nx;
    const j = (cell - i) / nx;
    if (i === ti && j === tj) {
      if (d === 2) continue; // arriving leftwards would turn back into the input
      const path: [number, number][] = [];
      for (let k = s; k >= 0; k = from[k]) {
        const c = (k - (k % 4)) / 4;
        path.push([xs[c % nx], ys[(c - (c % nx)) / nx]]);
      }
      return path.reverse();
    }
    for (let e = 0; e < 4; ++e) {
      if (e === (d + 2) % 4) continue;
      const i2 = i + DX[e];
      const j2 = j + DY[e];
      if (i2 < 0 || j2 < 0 || i2 >= nx || j2 >= ny || points[j2 * nx + i2] || !open(i, j, e)) continue;
      const next = at(i2, j2, e);
      const c = cost[s] + Math.abs(xs[i2] - xs[i]) + Math.abs(ys[j2] - ys[j]) + (e === d ? 0 : TURN);
      if (c >= cost[next]) continue;
      cost[next] = c;
      from[next] = s;
      heap.push(c + guess(i2, j2), next);
    }
  }
  return null;
}

// Straight runs through `points` as path steps, with the corners only.
function runs(points: [number, number][]): string {
  let d = `M${points[0][0]},${points[0][1]}`;
  let [x, y] = points[0];
  for (let k = 1; k < points.length; ++k) {
    const [px, py] = points[k];
    const next = points[k + 1];
    if (next && ((px === x && next[0] === px) || (py === y && next[1] === py))) continue;
    if (px !== x) d += ` H${px}`;
    else if (py !== y) d += ` V${py}`;
    [x, y] = [px, py];
  }
  return d;
}

// The path of a wire from (x1, y1) to (x2, y2) that keeps clear of `boxes`
// (the nodes other than its two ends) and of `ends` (its own two nodes).
export function routeWire(x1: number, y1: number, x2: number, y2: number, boxes: readonly Box[], ends: readonly Box[] = []): string {
  if (!curveMeets(x1, y1, x2, y2, boxes, ends)) return curvePath(x1, y1, x2, y2);
  const all = [...boxes, ...ends];
  const xa = x1 + stub(x1, y1, 1, boxes);
  const xb = x2 - stub(x2, y2, -1, boxes);
  // Most often one lane above or below the nodes in the way will do.
  const lanes = [lane(Math.min(y1, y2) - GAP, -1, xa, xb, all), lane(Math.max(y1, y2) + GAP, 1, xa, xb, all)];
  lanes.sort((a, b) => Math.abs(a - y1) + Math.abs(a - y2) - (Math.abs(b - y1) + Math.abs(b - y2)));
  for (const y of lanes) {
    const points: [number, number][] = [[xa, y1], [xa, y], [xb, y], [xb, y2]];
    if (pathClear(points, all)) return runs([[x1, y1], ...points, [x2, y2]]);
  }
  // The nodes near the two ends first, the farther ones when no way is found
  // among those.
  for (const pad of [240, 720, Infinity]) {
    const near = all.filter((b) => b.x + b.w > Math.min(x1, x2) - pad && b.x < Math.max(x1, x2) + pad && b.y + b.h > Math.min(y1, y2) - pad && b.y < Math.max(y1, y2) + pad);
    const points = gridPath(xa, y1, xb, y2, near);
    if (points && pathClear(points, all)) return runs([[x1, y1], ...points, [x2, y2]]);
  }
  return curvePath(x1, y1, x2, y2);
}
