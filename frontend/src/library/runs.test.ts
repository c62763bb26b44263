import { describe, expect, it } from 'vitest';
import { deferred, fakeBridge } from '../test/harness';
import type { IndexEvent, IndexSummary } from '../types';
import { AskRun, IndexRun, LibraryRuns } from './runs';

const now = (cb: () => void) => {
  cb();
  return () => {};
};

const summary = (over: Partial<IndexSummary> = {}): IndexSummary => ({
  files: 4, indexed: 3, unchanged: 0, failed: 1, removed: 0, chunks_total: 9, chunks_embedded: 9, ms: 1234, cancelled: false, ...over,
});

const file = (index: number, state: string, extra: Partial<{ chunks: number; error: string | null; name: string }> = {}): IndexEvent =>
  ({ type: 'file', index, total: 4, name: extra.name ?? `f${index}.txt`, state, chunks: extra.chunks ?? 0, error: extra.error ?? null }) as IndexEvent;

describe('index run', () => {
  it('follows the events in order: position, current file, final-state counts, summary', () => {
    const run = new IndexRun('c1', false);
    const seen: [string, number, string | undefined][] = [];
    const events: IndexEvent[] = [
      { type: 'scanning' },
      { type: 'found', total: 4, removed: 0 },
      file(1, 'extracting'),
      file(1, 'embedding', { chunks: 3 }),
      file(1, 'indexed', { chunks: 3 }),
      file(2, 'unchanged', { chunks: 2 }),
      file(3, 'extracting'),
      file(3, 'failed', { error: 'Looks like a binary file' }),
      file(4, 'extracting'),
      file(4, 'indexed', { chunks: 4 }),
      { type: 'done', summary: summary({ unchanged: 1, indexed: 2 }) },
    ];
    for (const ev of events) {
      run.apply(ev);
      seen.push([run.phase, run.position, run.current?.state]);
    }
    expect(seen.slice(0, 5)).toEqual([
      ['scanning', 0, undefined],
      ['running', 0, undefined],
      ['running', 1, 'extracting'],
      ['running', 1, 'embedding'],
      ['running', 1, 'indexed'],
    ]);
    expect(run.phase).toBe('done');
    expect(run.counts).toEqual({ indexed: 2, unchanged: 1, failed: 1 });
    expect(run.files.map((f) => [f.index, f.state, f.error])).toEqual([
      [1, 'indexed', null],
      [2, 'unchanged', null],
      [3, 'failed', 'Looks like a binary file'],
      [4, 'indexed', null],
    ]);
    // The command's answer after the final event changes nothing.
    run.answered(summary({ indexed: 99 }));
    expect(run.summary?.indexed).toBe(2);
  });

  it('shows an error sent on the channel twice and again as the failure once', () => {
    const run = new IndexRun('c1', false);
    const msg = 'Could not connect to Ollama at http://127.0.0.1:1. Is it running?';
    run.apply({ type: 'found', total: 2, removed: 0 });
    run.apply(file(1, 'embedding', { chunks: 2 }));
    run.apply({ type: 'error', message: msg });
    const v = run.version;
    run.apply({ type: 'error', message: msg });
    run.fail(msg);
    expect([run.phase, run.error, run.summary]).toEqual(['error', msg, null]);
    expect(run.version).toBe(v + 1); // the repeat counted as an event, changed nothing
  });

  it('keeps the summary of a cancelled run, also when the answer carries it alone', () => {
    const a = new IndexRun('c1', false);
    a.apply({ type: 'found', total: 4, removed: 1 });
    a.apply(file(1, 'indexed', { chunks: 1 }));
    a.apply({ type: 'cancelled', summary: summary({ cancelled: true, files: 4, indexed: 1 }) });
    expect([a.phase, a.summary?.indexed, a.ended]).toEqual(['cancelled', 1, true]);
    const b = new IndexRun('c2', false);
    b.apply({ type: 'scanning' });
    b.answered(summary({ cancelled: true }));
    expect(b.phase).toBe('cancelled');
  });
});

describe('ask run', () => {
  it('takes sources before tokens, thinking apart, and ends on done', () => {
    const run = new AskRun('a1', 'q', ['c1'], 'qwen3:8b');
    expect(run.phase).toBe('searching');
    run.apply({ type: 'sources', hits: [], cloud_provider: 'OpenRouter' });
    expect([run.phase, run.cloudProvider]).toEqual(['streaming', 'OpenRouter']);
    run.apply({ type: 'thinking', text: 'hmm' });
    run.apply({ type: 'token', text: 'Nothing in these documents matched.' });
    run.apply({ type: 'done', metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: null } });
    run.apply({ type: 'token', text: 'late' });
    run.fail('late failure');
    expect([run.phase, run.answer, run.thinking, run.error]).toEqual(['done', 'Nothing in these documents matched.', 'hmm', null]);
  });

  it('an error before any source is the answer\'s one sentence', () => {
    const run = new AskRun('a1', 'q', ['c1'], 'm');
    run.apply({ type: 'error', message: 'Nothing is indexed yet in the selected collections. Add documents and press Index.' });
    run.answered();
    expect([run.phase, run.hits, run.error]).toEqual(['error', null, 'Nothing is indexed yet in the selected collections. Add documents and press Index.']);
  });
});

describe('library runs store', () => {
  it('runs library_index with the channel, applies events that come after the answer, and cancels by key', async () => {
    const fake = fakeBridge();
    const gate = deferred<void>();
    let channel: unknown;
    fake.on('library_index', async (a) => {
      channel = a.onEvent;
      fake.send(channel, { type: 'scanning' });
      fake.send(channel, { type: 'found', total: 1, removed: 0 });
      await gate.promise;
      return summary({ files: 1, cancelled: true });
    });
    fake.on('library_cancel', () => (gate.resolve(), null));
    const store = new LibraryRuns(now, 0);
    let notified = 0;
    store.subscribe(() => notified++);
    const running = store.startIndex('c9', true);
    await Promise.resolve();
    expect(store.runningIndex().map((r) => r.collectionId)).toEqual(['c9']);
    // A second start while it runs is the same run.
    expect(await Promise.race([store.startIndex('c9', false), Promise.resolve('new')])).not.toBe('new');
    await store.cancelIndex('c9');
    const run = await running;
    expect(fake.callsOf('library_index')).toHaveLength(1);
    expect(fake.callsOf('library_index')[0]).toMatchObject({ id: 'c9', force: true });
    expect(fake.callsOf('library_cancel')).toEqual([{ key: 'index:c9' }]);
    expect([run.phase, run.cancelling]).toEqual(['cancelled', true]);
    fake.send(channel, { type: 'cancelled', summary: summary({ files: 1, indexed: 0, cancelled: true }) });
    expect(run.summary?.indexed).toBe(0);
    expect(notified).toBeGreaterThan(3);
  });

  it('runs library_ask under its askId and stops it with chat_cancel', async () => {
    const fake = fakeBridge();
    const gate = deferred<void>();
    fake.on('library_ask', async (a) => {
      fake.send(a.onEvent, { type: 'sources', hits: [], cloud_provider: null });
      fake.send(a.onEvent, { type: 'token', text: 'part' });
      await gate.promise;
      return null;
    });
    fake.on('chat_cancel', () => (gate.resolve(), null));
    const store = new LibraryRuns(now, 0);
    const running = store.startAsk(['c1', 'c2'], 'What?', 'qwen3:8b', 4);
    await Promise.resolve();
    expect(store.ask?.answer).toBe('part');
    await store.stopAsk();
    const run = await running;
    const call = fake.callsOf('library_ask')[0];
    expect(call).toMatchObject({ ids: ['c1', 'c2'], question: 'What?', model: 'qwen3:8b', k: 4 });
    expect(fake.callsOf('chat_cancel')).toEqual([{ chatId: call.askId }]);
    expect([run.phase, run.stopped]).toEqual(['done', true]);
  });
});
