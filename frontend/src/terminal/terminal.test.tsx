import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, flush, mount, type Mounted } from '../test/harness';
import { decodeBase64, type TermLike } from './terminal';
import { terminals } from './store';
import { TerminalDock } from './TerminalDock';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  terminals.closeAll();
});

// Stands in for xterm.js: records what is written, types and resizes on demand.
class FakeTerm implements TermLike {
  cols = 80;
  rows = 24;
  written: (Uint8Array | string)[] = [];
  disposed = false;
  private data: ((d: string) => void)[] = [];
  private resize: ((s: { cols: number; rows: number }) => void)[] = [];
  opened = 0;
  open() {
    this.opened++;
  }
  // Data is taken in when the test says so.
  parsing: (() => void)[] = [];
  write(d: Uint8Array | string, done?: () => void) {
    this.written.push(d);
    if (done) this.parsing.push(done);
  }
  onData(cb: (d: string) => void) {
    this.data.push(cb);
    return { dispose: () => (this.data = this.data.filter((x) => x !== cb)) };
  }
  onResize(cb: (s: { cols: number; rows: number }) => void) {
    this.resize.push(cb);
    return { dispose: () => (this.resize = this.resize.filter((x) => x !== cb)) };
  }
  fit() {}
  focus() {}
  dispose() {
    this.disposed = true;
  }
  type(d: string) {
    for (const cb of this.data) cb(d);
  }
  resizeTo(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    for (const cb of this.resize) cb({ cols, rows });
  }
  // Everything written, decoded as one UTF-8 stream.
  text(): string {
    const parts = this.written.map((w) => (typeof w === 'string' ? new TextEncoder().encode(w) : w));
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    return new TextDecoder().decode(all);
  }
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe('terminal dock', () => {
  it('decodes Base64 to the exact bytes', () => {
    const cases: [string, number[]][] = [
      ['', []],
      ['AA==', [0]],
      ['/+8=', [255, 239]],
      [b64([0xe2, 0x82]), [0xe2, 0x82]],
    ];
    for (const [text, bytes] of cases) expect([...decodeBase64(text)]).toEqual(bytes);
  });

  it('opens in a project, keeps characters split between events whole, sends keys and size, shows the exit', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', [{ id: 'p1', name: 'site', path: '/work/site' }]);
    fake.on('terminal_open', { id: 't1', cwd: '/work/site' });
    let refuse = false;
    fake.on('terminal_write', () => {
      if (refuse) throw 'That terminal is closed.';
      return null;
    });
    fake.on('terminal_resize', null);
    fake.on('terminal_close', null);
    const terms: FakeTerm[] = [];
    m = await mount(<TerminalDock makeTerm={() => (terms.push(new FakeTerm()), terms[terms.length - 1])} />);
    await click(m.el.querySelector('[data-testid="terminal-open"]'));
    const open = fake.callsOf('terminal_open')[0];
    expect(open).toMatchObject({ projectPath: '/work/site', runId: null, cols: 80, rows: 24 });
    const term = terms[0];

    // "€" (e2 82 ac) arrives in two events. The host waits for each until the
    // emulator has parsed it.
    let parsed = false;
    let sent: unknown;
    act(() => {
      sent = fake.send(open.onEvent, { type: 'data', data: b64([0x68, 0x69, 0xe2, 0x82]) });
    });
    void (sent as Promise<void>).then(() => (parsed = true));
    await flush();
    expect(parsed).toBe(false);
    term.parsing.shift()?.();
    await flush();
    expect(parsed).toBe(true);
    act(() => void fake.send(open.onEvent, { type: 'data', data: b64([0xac, 0x0a]) }));
    await flush();
    expect(term.written.every((w) => w instanceof Uint8Array)).toBe(true);
    expect(term.text()).toBe('hi€\n');

    act(() => term.type('echo hi\r'));
    act(() => term.resizeTo(100, 30));
    await flush();
    expect(fake.callsOf('terminal_write')).toEqual([{ id: 't1', data: 'echo hi\r' }]);
    expect(fake.callsOf('terminal_resize')).toEqual([{ id: 't1', cols: 100, rows: 30 }]);
    refuse = true;
    act(() => term.type('x'));
    await flush();
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('That terminal is closed.');

    act(() => void fake.send(open.onEvent, { type: 'exit', code: 0 }));
    await flush();
    expect(term.text()).toContain('[exited 0]');
    expect(m.el.querySelector('[data-testid="terminal-view"]')?.getAttribute('data-exited')).toBe('true');

    await click(button(m.el, '×'));
    expect(fake.callsOf('terminal_close')).toEqual([{ id: 't1' }]);
    expect(term.disposed).toBe(true);
    expect(fake.openChannels()).toBe(0);
  });

  it("opens in a run's folder from the route and shows a refused open verbatim", async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    fake.on('terminal_open', () => {
      throw '12 terminals are open. Close one first.';
    });
    m = await mount(<TerminalDock projectPath="/p" runId="r1" makeTerm={() => new FakeTerm()} />);
    expect(fake.callsOf('terminal_open')[0]).toMatchObject({ projectPath: '/p', runId: 'r1' });
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('12 terminals are open. Close one first.');
    expect(fake.openChannels()).toBe(0);
  });
  it('keeps its tabs running while another page shows, and shows them again', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', [{ id: 'p1', name: 'site', path: '/work/site' }]);
    let n = 0;
    fake.on('terminal_open', () => ({ id: `t${++n}`, cwd: '/work/site' }));
    fake.on('terminal_write', null);
    fake.on('terminal_close', null);
    const terms: FakeTerm[] = [];
    const make = () => (terms.push(new FakeTerm()), terms[terms.length - 1]);
    m = await mount(<TerminalDock makeTerm={make} />);
    await click(m.el.querySelector('[data-testid="terminal-open"]'));
    await click(m.el.querySelector('[data-testid="terminal-open"]'));
    const [first, second] = fake.callsOf('terminal_open');
    act(() => void fake.send(first.onEvent, { type: 'data', data: b64([0x61]) }));

    // Away: nothing closes, output still arrives.
    m.unmount();
    m = undefined;
    act(() => void fake.send(first.onEvent, { type: 'data', data: b64([0x62]) }));
    act(() => void fake.send(second.onEvent, { type: 'exit', code: 0 }));
    await flush();
    expect(fake.callsOf('terminal_close')).toEqual([]);
    expect(terms.map((t) => t.disposed)).toEqual([false, false]);
    expect(fake.openChannels()).toBe(1);

    // Back: the same two tabs and emulators, each opened once; the run's route
    // shows its running tab instead of opening another.
    m = await mount(<TerminalDock makeTerm={make} />);
    expect(m.el.querySelectorAll('[role="tab"]')).toHaveLength(2);
    expect(terms).toHaveLength(2);
    expect(terms.map((t) => t.opened)).toEqual([1, 1]);
    expect(terms[0].text()).toBe('ab');
    expect(terms[1].text()).toContain('[exited 0]');
    const views = m.el.querySelectorAll('[data-testid="terminal-view"]');
    expect(views[1].getAttribute('data-exited')).toBe('true');
    act(() => terms[0].type('x'));
    await flush();
    expect(fake.callsOf('terminal_write')).toEqual([{ id: 't1', data: 'x' }]);
    m.unmount();
    m = await mount(<TerminalDock projectPath="/work/site" runId="r1" makeTerm={make} />);
    m.unmount();
    m = await mount(<TerminalDock projectPath="/work/site" runId="r1" makeTerm={make} />);
    expect(fake.callsOf('terminal_open').filter((o) => o.runId === 'r1')).toHaveLength(1);
    expect(m.el.querySelectorAll('[role="tab"]')).toHaveLength(3);
    expect(m.el.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('run');
  });
});
