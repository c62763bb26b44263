// The open terminals of the window, kept for as long as the page is loaded:
// each one's emulator, its element and its channel live here, so the dock can
// go and come back while the shells run and their output keeps arriving.
import { Channel, errorText, invoke } from '../bridge/bridge';
import { decodeBase64, exitLine, type Disposable, type MakeTerm, type TermEvent, type TermLike } from './terminal';

export interface TermTab {
  key: number;
  title: string;
  projectPath: string;
  runId: string | null;
  problem: string | null;
  exited: boolean;
}

interface Live {
  tab: TermTab;
  term: TermLike;
  // The element the emulator draws in; moved into the dock while it shows.
  host: HTMLDivElement;
  channel: Channel<TermEvent>;
  id: string | null;
  opened: boolean;
  ended: boolean;
  closed: boolean;
  subscriptions: Disposable[];
  observer: ResizeObserver | null;
}

export interface TermSnapshot {
  tabs: readonly TermTab[];
  active: number | null;
}

function lastSegment(path: string): string {
  return path.replace(/\/+$/, '').split('/').pop() || path;
}

export class TerminalStore {
  private live = new Map<number, Live>();
  private next = 1;
  private listeners = new Set<() => void>();
  private snapshot: TermSnapshot = { tabs: [], active: null };

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): TermSnapshot => this.snapshot;

  private changed(active = this.snapshot.active): void {
    const tabs = [...this.live.values()].map((l) => l.tab);
    this.snapshot = { tabs, active: active !== null && this.live.has(active) ? active : (tabs[tabs.length - 1]?.key ?? null) };
    for (const cb of [...this.listeners]) cb();
  }

  private update(l: Live, change: Partial<TermTab>): void {
    if (l.closed) return;
    l.tab = { ...l.tab, ...change };
    this.changed();
  }

  // A new tab, shown at once; its shell starts when the tab is first attached.
  add(projectPath: string, runId: string | null, makeTerm: MakeTerm): number {
    const key = this.next++;
    const host = document.createElement('div');
    host.className = 'terminal-host';
    const l: Live = {
      tab: { key, title: runId ? 'run' : lastSegment(projectPath), projectPath, runId, problem: null, exited: false },
      term: makeTerm(),
      host,
      channel: new Channel<TermEvent>(),
      id: null,
      opened: false,
      ended: false,
      closed: false,
      subscriptions: [],
      observer: null,
    };
    l.channel.onmessage = (e) => this.receive(l, e);
    this.live.set(key, l);
    this.changed(key);
    return key;
  }

  // The live tab of this folder (and run), if one is still running.
  find(projectPath: string, runId: string | null): number | null {
    for (const l of this.live.values()) if (!l.ended && l.tab.projectPath === projectPath && l.tab.runId === runId) return l.tab.key;
    return null;
  }

  activate(key: number): void {
    if (this.live.has(key)) this.changed(key);
  }

  // Output is answered with the promise of its parsing, so a shell that
  // prints faster than the emulator parses is held back by the host instead
  // of filling the page.
  private receive(l: Live, e: TermEvent): Promise<void> | undefined {
    if (l.ended || l.closed) return undefined;
    if (e.type === 'data') {
      const bytes = decodeBase64(String(e.data));
      return new Promise((resolve) => l.term.write(bytes, resolve));
    }
    l.ended = true;
    l.term.write(`\r\n${exitLine(e.code)}\r\n`);
    l.channel.close();
    this.update(l, { exited: true });
    return undefined;
  }

  private send(l: Live, cmd: string, args: Record<string, unknown>): void {
    if (!l.id || l.ended) return;
    invoke(cmd, { id: l.id, ...args }).then(
      () => l.tab.problem !== null && this.update(l, { problem: null }),
      (err) => this.update(l, { problem: errorText(err) }),
    );
  }

  // Shows the tab's emulator in `el`; the first time, opens the terminal.
  attach(key: number, el: HTMLElement): void {
    const l = this.live.get(key);
    if (!l) return;
    el.appendChild(l.host);
    if (l.opened) {
      l.term.fit();
      return;
    }
    l.opened = true;
    const { term } = l;
    term.open(l.host);
    term.fit();
    l.subscriptions.push(
      term.onData((data) => this.send(l, 'terminal_write', { data })),
      term.onResize(({ cols, rows }) => this.send(l, 'terminal_resize', { cols, rows })),
    );
    if (typeof ResizeObserver !== 'undefined') {
      l.observer = new ResizeObserver(() => l.host.isConnected && term.fit());
      l.observer.observe(l.host);
    }
    invoke<{ id: string; cwd: string }>('terminal_open', { projectPath: l.tab.projectPath, runId: l.tab.runId, cols: term.cols, rows: term.rows, onEvent: l.channel }).then(
      (opened) => {
        if (l.closed) {
          void invoke('terminal_close', { id: opened.id }).catch(() => undefined);
          return;
        }
        l.id = opened.id;
        if (!l.tab.runId) this.update(l, { title: lastSegment(opened.cwd) });
        if (l.host.isConnected) term.focus();
      },
      (err) => {
        l.ended = true;
        l.channel.close();
        this.update(l, { problem: errorText(err) });
      },
    );
  }

  // The dock goes: the emulator leaves the page, the terminal goes on.
  detach(key: number, el: HTMLElement): void {
    const l = this.live.get(key);
    if (l && l.host.parentElement === el) l.host.remove();
  }

  focus(key: number): void {
    const l = this.live.get(key);
    if (l?.host.isConnected) l.term.focus();
  }

  close(key: number): void {
    const l = this.live.get(key);
    if (!l) return;
    l.closed = true;
    this.live.delete(key);
    l.observer?.disconnect();
    for (const s of l.subscriptions) s.dispose();
    l.channel.close();
    if (l.id) void invoke('terminal_close', { id: l.id }).catch(() => undefined);
    l.host.remove();
    l.term.dispose();
    this.changed();
  }

  closeAll(): void {
    for (const key of [...this.live.keys()]) this.close(key);
  }
}

export const terminals = new TerminalStore();
