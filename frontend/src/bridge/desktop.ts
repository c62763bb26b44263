// Adapter to the global that the desktop host injects into every page.
// Everything that depends on the host's naming lives in this file.
//
// Expected shape of window.__CORVANTHIS_IPC__:
//   invoke(cmd: string, args: object): Promise<unknown>
//       posts {id, cmd, args} to the host; resolves with the answer value,
//       rejects with the error value (a sentence; an object for sysaudio_start).
// The host then calls hooks that this adapter installs on the same global:
//   channel(n: number, payload: unknown, index?: number)  one event of channel n
//   event(name: string, payload: unknown)                 one window event
import type { ChannelPort, Transport, Unlisten } from './bridge';

export const HOST_GLOBAL = '__CORVANTHIS_IPC__';

interface HostGlobal {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  channel?: (n: number, payload: unknown, index?: number) => void;
  event?: (name: string, payload: unknown) => void;
}

export function desktopTransport(win: Window = window): Transport | null {
  const host = (win as unknown as Record<string, HostGlobal | undefined>)[HOST_GLOBAL];
  if (!host || typeof host.invoke !== 'function') return null;

  const sinks = new Map<number, (payload: unknown, index?: number) => void>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  host.channel = (n, payload, index) => sinks.get(n)?.(payload, index);
  host.event = (name, payload) => {
    for (const cb of [...(listeners.get(name) ?? [])]) cb(payload);
  };

  return {
    invoke: (cmd, args) => host.invoke(cmd, args),
    listen(event, cb): Unlisten {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => set!.delete(cb);
    },
    openChannel(sink): ChannelPort {
      const id = nextId++;
      sinks.set(id, sink);
      return { id, close: () => sinks.delete(id) };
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
