// Index runs and answers of the library, for the whole application: they
// keep going while other pages are shown. Each is fed by its channel in
// arrival order, also after its command has answered; views are told of
// changes at most once a frame, and of an index run's at most every
// `indexNoticeMs` (a run can send thousands of events a second).
import { useSyncExternalStore } from 'react';
import { Channel, errorText, invoke } from '../bridge/bridge';
import { frameSchedule, type Schedule } from '../chat/stream';
import { newChatId } from '../chat/logic';
import type { AskEvent, ChatMetrics, FileState, Hit, IndexEvent, IndexSummary } from '../types';

export interface FileRow {
  index: number;
  name: string;
  state: FileState;
  chunks: number;
  error: string | null;
}

export type RunPhase = 'scanning' | 'running' | 'done' | 'cancelled' | 'error';

// One index run as its events tell it.
export class IndexRun {
  phase: RunPhase = 'scanning';
  total: number | null = null;
  removed = 0;
  current: FileRow | null = null;
  // The latest step of each file, by its position in the scan list (the
  // run reports files in that order, one after another).
  files: FileRow[] = [];
  // Files that reached a final state, by state.
  counts: Record<'indexed' | 'unchanged' | 'failed', number> = { indexed: 0, unchanged: 0, failed: 0 };
  summary: IndexSummary | null = null;
  error: string | null = null;
  cancelling = false;
  version = 0;

  constructor(readonly collectionId: string, readonly force: boolean) {}

  get ended(): boolean {
    return this.phase === 'done' || this.phase === 'cancelled' || this.phase === 'error';
  }

  apply(ev: IndexEvent): void {
    this.version++;
    switch (ev.type) {
      case 'scanning':
        return;
      case 'found':
        this.total = ev.total;
        this.removed = ev.removed;
        this.phase = 'running';
        return;
      case 'file': {
        this.phase = this.ended ? this.phase : 'running';
        this.total = ev.total;
        const row: FileRow = { index: ev.index, name: ev.name, state: ev.state, chunks: ev.chunks, error: ev.error };
        const before = this.files[ev.index - 1];
        if (before && before.state in this.counts) this.counts[before.state as keyof IndexRun['counts']]--;
        if (row.state in this.counts) this.counts[row.state as keyof IndexRun['counts']]++;
        this.files[ev.index - 1] = row;
        this.current = row;
        return;
      }
      case 'done':
      case 'cancelled':
        this.summary = ev.summary;
        this.phase = ev.type;
        return;
      case 'error':
        this.fail(ev.message);
        return;
    }
  }

  // The run's failure; the same sentence sent again (the channel and the
  // command's answer both carry it) shows once.
  fail(message: string): void {
    if (this.phase === 'error' && this.error === message) return;
    if (this.phase === 'done' || this.phase === 'cancelled') return;
    this.version++;
    this.phase = 'error';
    this.error = message;
  }

  // The command's answer: its summary stands when no final event came.
  answered(summary: IndexSummary): void {
    if (this.ended) return;
    this.version++;
    this.summary = summary;
    this.phase = summary.cancelled ? 'cancelled' : 'done';
  }

  // Files so far (position of the current one) out of the total.
  get position(): number {
    return this.current?.index ?? 0;
  }
}

export type AskPhase = 'searching' | 'streaming' | 'done' | 'error';

// One answer: its sources first, then the streamed text.
export class AskRun {
  phase: AskPhase = 'searching';
  hits: Hit[] | null = null;
  cloudProvider: string | null = null;
  answer = '';
  thinking = '';
  metrics: ChatMetrics | null = null;
  error: string | null = null;
  stopped = false;
  version = 0;

  constructor(
    readonly askId: string,
    readonly question: string,
    readonly ids: readonly string[],
    readonly model: string,
  ) {}

  get ended(): boolean {
    return this.phase === 'done' || this.phase === 'error';
  }

  apply(ev: AskEvent): void {
    if (this.ended) return;
    this.version++;
    switch (ev.type) {
      case 'sources':
        this.hits = ev.hits;
        this.cloudProvider = ev.cloud_provider;
        this.phase = 'streaming';
        return;
      case 'token':
        this.answer += ev.text;
        this.phase = 'streaming';
        return;
      case 'thinking':
        this.thinking += ev.text;
        return;
      case 'done':
        this.metrics = ev.metrics;
        this.phase = 'done';
        return;
      case 'error':
        this.error = ev.message;
        this.phase = 'error';
        return;
    }
  }

  // The command answered; a stream that sent no final event has ended all
  // the same (a stop may end it silently).
  answered(): void {
    if (this.ended) return;
    this.version++;
    this.phase = 'done';
  }

  fail(message: string): void {
    if (this.ended) return;
    this.version++;
    this.error = message;
    this.phase = 'error';
  }
}

type Listener = () => void;
export type Topic = 'index' | 'ask';

export class LibraryRuns {
  private index = new Map<string, IndexRun>();
  private indexChannels = new Map<string, Channel<IndexEvent>>();
  private askRun: AskRun | null = null;
  private askChannel: Channel<AskEvent> | null = null;
  private listeners = new Set<Listener>();
  // Index runs and the answer change apart, so that a view of one is not
  // drawn again for the other.
  private versions = { index: 0, ask: 0 };
  private pending = { index: false, ask: false };

  constructor(
    private schedule: Schedule = frameSchedule,
    private indexNoticeMs = 250,
  ) {}

  subscribe = (cb: Listener): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getIndexVersion = (): number => this.versions.index;
  getAskVersion = (): number => this.versions.ask;

  private changed(topic: Topic, delayMs = 0): void {
    if (this.pending[topic]) return;
    this.pending[topic] = true;
    const notify = () =>
      this.schedule(() => {
        this.pending[topic] = false;
        this.versions[topic]++;
        for (const cb of [...this.listeners]) cb();
      });
    if (delayMs > 0) setTimeout(notify, delayMs);
    else notify();
  }

  indexRun(collectionId: string | null | undefined): IndexRun | undefined {
    return collectionId ? this.index.get(collectionId) : undefined;
  }

  runningIndex(): IndexRun[] {
    return [...this.index.values()].filter((r) => !r.ended);
  }

  get ask(): AskRun | null {
    return this.askRun;
  }

  // Starts library_index; resolves when the command has answered.
  async startIndex(collectionId: string, force: boolean, onEnd?: (run: IndexRun) => void): Promise<IndexRun> {
    const old = this.index.get(collectionId);
    if (old && !old.ended) return old;
    this.indexChannels.get(collectionId)?.close();
    const run = new IndexRun(collectionId, force);
    this.index.set(collectionId, run);
    const channel = new Channel<IndexEvent>((ev) => {
      run.apply(ev);
      this.changed('index', this.indexNoticeMs);
    });
    this.indexChannels.set(collectionId, channel);
    this.changed('index');
    try {
      run.answered(await invoke<IndexSummary>('library_index', { id: collectionId, force, onEvent: channel }));
    } catch (e) {
      run.fail(errorText(e));
    }
    this.changed('index');
    onEnd?.(run);
    return run;
  }

  async cancelIndex(collectionId: string): Promise<void> {
    const run = this.index.get(collectionId);
    if (run && !run.ended) {
      run.cancelling = true;
      run.version++;
      this.changed('index');
    }
    await invoke<null>('library_cancel', { key: `index:${collectionId}` });
  }

  // Starts library_ask; resolves when the command has answered.
  async startAsk(ids: readonly string[], question: string, model: string, k: number): Promise<AskRun> {
    if (this.askRun && !this.askRun.ended) return this.askRun;
    this.askChannel?.close();
    const run = new AskRun(newChatId(), question, ids, model);
    this.askRun = run;
    const channel = new Channel<AskEvent>((ev) => {
      run.apply(ev);
      this.changed('ask');
    });
    this.askChannel = channel;
    this.changed('ask');
    try {
      await invoke<null>('library_ask', { askId: run.askId, ids, question, model, k, onEvent: channel });
      run.answered();
    } catch (e) {
      run.fail(errorText(e));
    }
    this.changed('ask');
    return run;
  }

  async stopAsk(): Promise<void> {
    const run = this.askRun;
    if (!run || run.ended) return;
    run.stopped = true;
    run.version++;
    this.changed('ask');
    await invoke<null>('chat_cancel', { chatId: run.askId });
  }

  clearAsk(): void {
    if (this.askRun && !this.askRun.ended) return;
    this.askChannel?.close();
    this.askChannel = null;
    this.askRun = null;
    this.changed('ask');
  }
}

export const libraryRuns = new LibraryRuns();

// Re-renders the caller when the index runs, or the answer, change.
export function useLibraryRuns(topic: Topic, store: LibraryRuns = libraryRuns): LibraryRuns {
  const get = topic === 'index' ? store.getIndexVersion : store.getAskVersion;
  useSyncExternalStore(store.subscribe, get, get);
  return store;
}
