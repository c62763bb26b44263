import { describe, expect, it } from 'vitest';
import { fakeBridge, deferred } from '../test/harness';
import { cancelPull, pullPercent, runPull, type PullState } from './pull';

describe('runPull', () => {
  it('follows progress to done', async () => {
    const fake = fakeBridge();
    fake.on('pull_model', (a) => {
      fake.send(a.onProgress, { type: 'progress', status: 'pulling manifest', completed: null, total: null });
      fake.send(a.onProgress, { type: 'progress', status: 'downloading', completed: 50, total: 200 });
      fake.send(a.onProgress, { type: 'done' });
      return null;
    });
    const states: PullState[] = [];
    const final = await runPull('qwen3:8b', (s) => states.push(s));
    expect(states.map((s) => [s.status, pullPercent(s)])).toEqual([
      ['Starting…', null],
      ['pulling manifest', null],
      ['downloading', 25],
      ['success', 100],
    ]);
    expect(final.phase).toBe('done');
    expect(fake.openChannels()).toBe(0);
  });

  it('ends in "Download cancelled." after cancel_pull, even after done', async () => {
    const fake = fakeBridge();
    const gate = deferred<void>();
    let channel: unknown;
    fake.on('pull_model', async (a) => {
      channel = a.onProgress;
      fake.send(channel, { type: 'progress', status: 'downloading', completed: 10, total: 100 });
      fake.send(channel, { type: 'done' });
      await gate.promise;
      fake.send(channel, { type: 'error', message: 'Download cancelled.' });
      return null;
    });
    fake.on('cancel_pull', () => {
      gate.resolve();
      return null;
    });
    const states: PullState[] = [];
    const running = runPull('big:70b', (s) => states.push(s));
    await new Promise((r) => setTimeout(r, 0));
    expect(states.at(-1)?.phase).toBe('done');
    await cancelPull('big:70b');
    const final = await running;
    expect(fake.callsOf('cancel_pull')).toEqual([{ name: 'big:70b' }]);
    expect(final.phase).toBe('error');
    expect(final.message).toBe('Download cancelled.');
  });
});
