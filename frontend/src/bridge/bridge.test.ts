import { describe, expect, it } from 'vitest';
import { BridgeError, Channel, invoke, listen, setTransport } from './bridge';
import { desktopTransport, HOST_GLOBAL } from './desktop';
import { fakeBridge } from '../test/harness';

describe('invoke', () => {
  it('sends a channel as its "__CHANNEL__:<n>" text and rejects with the sentence verbatim', async () => {
    const fake = fakeBridge();
    fake.on('pull_model', () => {
      throw 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?';
    });
    const ch = new Channel<unknown>();
    const err = (await invoke('pull_model', { name: 'x', onProgress: ch }).catch((e) => e)) as BridgeError;
    expect(fake.callsOf('pull_model')[0]).toEqual({ name: 'x', onProgress: `__CHANNEL__:${ch.id}` });
    expect(err).toBeInstanceOf(BridgeError);
    expect(err.message).toBe('Could not connect to Ollama at http://127.0.0.1:11434. Is it running?');
  });

  it('takes the message of an error object and names an unknown command', async () => {
    const fake = fakeBridge();
    fake.on('sysaudio_start', () => {
      throw { kind: 'permission', message: 'Screen recording is not allowed.' };
    });
    await expect(invoke('sysaudio_start')).rejects.toThrow('Screen recording is not allowed.');
    await expect(invoke('nope')).rejects.toThrow('Command nope not found');
  });
});

describe('Channel', () => {
  it('delivers events in channel order, holding back early ones and dropping repeats', () => {
    const fake = fakeBridge();
    const got: number[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    const arg = ch.toJSON();
    fake.send(arg, 2, 2);
    fake.send(arg, 0, 0);
    expect(got).toEqual([0]);
    fake.send(arg, 1, 1);
    fake.send(arg, 1, 1);
    fake.send(arg, 3, 3);
    expect(got).toEqual([0, 1, 2, 3]);
  });

  it('keeps arrival order without indices, queues until a handler is set, and stops after close', () => {
    const fake = fakeBridge();
    const ch = new Channel<string>();
    fake.send(ch.toJSON(), 'a');
    fake.send(ch.toJSON(), 'b');
    const got: string[] = [];
    ch.onmessage = (m) => got.push(m);
    fake.send(ch.toJSON(), 'c');
    ch.close();
    fake.send(ch.toJSON(), 'd');
    expect(got).toEqual(['a', 'b', 'c']);
    expect(fake.openChannels()).toBe(0);
  });
});

describe('desktop adapter', () => {
  it('passes calls to the injected global and routes its channel and event hooks', async () => {
    const posted: unknown[] = [];
    const host: Record<string, unknown> = {
      invoke: (cmd: string, args: unknown) => {
        posted.push([cmd, args]);
        return Promise.resolve('ok');
      },
    };
    const win = { [HOST_GLOBAL]: host } as unknown as Window;
    const t = desktopTransport(win)!;
    setTransport(t);
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    const nav: unknown[] = [];
    const un = listen('platform://navigate', (p) => nav.push(p));
    expect(await invoke('get_setting', { key: 'k' })).toBe('ok');
    (host.channel as (n: number, p: unknown) => void)(ch.id, 'tok');
    (host.event as (n: string, p: unknown) => void)('platform://navigate', '/settings');
    un();
    (host.event as (n: string, p: unknown) => void)('platform://navigate', '/usage');
    expect(posted).toEqual([['get_setting', { key: 'k' }]]);
    expect(got).toEqual(['tok']);
    expect(nav).toEqual(['/settings']);
    expect(desktopTransport({} as Window)).toBeNull();
  });
});
