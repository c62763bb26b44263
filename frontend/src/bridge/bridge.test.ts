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
  // The host global in the shape the desktop's injected script gives it.
  function hostGlobal() {
    const channels = new Map<number, { onmessage: (m: unknown) => void }>();
    const listeners = new Map<string, Map<number, (e: unknown) => void>>();
    const posted: unknown[] = [];
    let nextChannel = 1;
    let nextListen = 1;
    class Channel {
      id = nextChannel++;
      constructor(public onmessage: (m: unknown) => void = () => {}) {
        channels.set(this.id, this);
      }
      close() {
        channels.delete(this.id);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    }
    const host = {
      invoke: (cmd: string, args: unknown) => (posted.push([cmd, args]), Promise.resolve('ok')),
      Channel,
      listen: (event: string, fn: (e: unknown) => void) => {
        const id = nextListen++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event)!.set(id, fn);
        return Promise.resolve(() => listeners.get(event)!.delete(id));
      },
    };
    const deliverChannel = (n: number, m: unknown) => channels.get(n)?.onmessage(m);
    const deliverEvent = (event: string, payload: unknown) =>
      [...(listeners.get(event)?.entries() ?? [])].forEach(([id, fn]) => fn({ event, id, payload }));
    return { host, posted, channels, deliverChannel, deliverEvent };
  }

  it('passes calls to the injected global and receives its channel messages and window events', async () => {
    const h = hostGlobal();
    setTransport(desktopTransport({ [HOST_GLOBAL]: h.host } as unknown as Window)!);
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    const nav: unknown[] = [];
    const un = listen('platform://navigate', (p) => nav.push(p));
    await Promise.resolve();
    expect(await invoke('chat_send', { chatId: 'c', onEvent: ch })).toBe('ok');
    h.deliverChannel(ch.id, 'a');
    h.deliverChannel(ch.id, 'b');
    h.deliverEvent('platform://navigate', '/settings');
    un();
    h.deliverEvent('platform://navigate', '/usage');
    ch.close();
    expect(h.posted).toEqual([['chat_send', { chatId: 'c', onEvent: `__CHANNEL__:${ch.id}` }]]);
    expect(got).toEqual(['a', 'b']);
    expect(nav).toEqual(['/settings']);
    expect(h.channels.size).toBe(0);
    expect(desktopTransport({} as Window)).toBeNull();
  });

  it('hands the host the arguments as serialised at call time, once, where it takes text', async () => {
    const h = hostGlobal();
    const texts: [string, string][] = [];
    const host = { ...h.host, invokeText: (cmd: string, args: string) => (texts.push([cmd, args]), Promise.resolve('ok')) };
    setTransport(desktopTransport({ [HOST_GLOBAL]: host } as unknown as Window)!);
    const ch = new Channel<string>();
    const messages = [{ role: 'user', content: 'é "q" \n' }];
    const args = { chatId: 'c', messages, skipped: undefined, onEvent: ch };
    const sent = invoke('chat_send', args);
    messages.push({ role: 'assistant', content: 'later' });
    args.chatId = 'other';
    expect(await sent).toBe('ok');
    expect(texts).toEqual([
      ['chat_send', `{"chatId":"c","messages":[{"role":"user","content":"é \\"q\\" \\n"}],"onEvent":"__CHANNEL__:${ch.id}"}`],
    ]);
    expect(h.posted).toEqual([]);
    ch.close();
  });
});
