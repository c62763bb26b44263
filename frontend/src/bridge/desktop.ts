// Adapter to the global that the desktop host injects into every page,
// `window.__CORVANTHIS__`: invoke(cmd, args) -> Promise (rejects with the error
// value), Channel (numbered by the host, serialised as "__CHANNEL__:<n>", one
// onmessage call per event in the order sent) and listen(event, fn) ->
// Promise<unlisten>, fn getting {event, id, payload}.
import type { ChannelPort, Transport, Unlisten } from './bridge';

export const HOST_GLOBAL = '__CORVANTHIS__';

interface HostChannel {
  id: number;
  onmessage: (msg: unknown) => unknown;
  close(): void;
}

interface HostGlobal {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  invokeText?(cmd: string, args: string): Promise<unknown>;
  stage?(text: string): void;
  Channel: new (onmessage?: (msg: unknown) => unknown) => HostChannel;
  listen(event: string, fn: (e: { event: string; id: number; payload: unknown }) => void): Promise<() => unknown>;
}

export function desktopTransport(win: Window = window): Transport | null {
  const host = (win as unknown as Record<string, HostGlobal | undefined>)[HOST_GLOBAL];
  if (!host || typeof host.invoke !== 'function' || typeof host.Channel !== 'function') return null;
  const invokeText = host.invokeText;
  const stage = host.stage;
  return {
    invoke: (cmd, args) => host.invoke(cmd, args),
    ...(typeof invokeText === 'function' ? { invokeText: (cmd: string, args: string) => invokeText(cmd, args) } : {}),
    ...(typeof stage === 'function' ? { stage: (text: string) => stage(text) } : {}),
    listen(event, cb): Unlisten {
      let stop: (() => unknown) | null = null;
      let cancelled = false;
      host.listen(event, (e) => cb(e.payload)).then(
        (un) => {
          if (cancelled) void un();
          else stop = un;
        },
        (e) => console.error(e),
      );
      return () => {
        cancelled = true;
        if (stop) void stop();
      };
    },
    openChannel(sink): ChannelPort {
      const ch = new host.Channel((msg) => sink(msg));
      return { id: ch.id, close: () => ch.close() };
    },
  };
}

// Used where no host is present (a plain browser): every call fails plainly.
export const unavailableTransport: Transport = {
  invoke: () => Promise.reject('The desktop bridge is not available in this window.'),
  listen: () => () => {},
  openChannel: (() => {
    let n = 1;
    return () => ({ id: n++, close() {} });
  })(),
};
