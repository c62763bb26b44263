// An in-memory transport for tests: scripted command handlers, channels the
// test can push events into, and window events.
import type { ChannelPort, Transport } from './bridge';

export type Handler = (args: Record<string, unknown>, fake: FakeBridge) => unknown;

export class FakeBridge implements Transport {
  handlers = new Map<string, Handler>();
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private sinks = new Map<number, (payload: unknown, index?: number) => unknown>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private nextId = 1;

  on(cmd: string, handler: Handler): this;
  on(cmd: string, answer: unknown): this;
  on(cmd: string, handler: unknown): this {
    this.handlers.set(cmd, typeof handler === 'function' ? (handler as Handler) : () => handler);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    return await h(args, this);
  }

  // Texts staged ahead of calls, in order.
  staged: string[] = [];
  stage(text: string): void {
    this.staged.push(text);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listen(event: string, cb: (payload: unknown) => void) {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => set!.delete(cb);
  }

  emitEvent(event: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
  }

  openChannel(sink: (payload: unknown, index?: number) => unknown): ChannelPort {
    const id = this.nextId++;
    this.sinks.set(id, sink);
    return { id, close: () => this.sinks.delete(id) };
  }

  // Sends an event on the channel named by an argument value "__CHANNEL__:<n>";
  // the handler's answer (a promise when it asks the sender to wait).
  send(channelArg: unknown, payload: unknown, index?: number): unknown {
    const m = /^__CHANNEL__:(\d+)$/.exec(String(channelArg));
    if (!m) throw new Error(`not a channel: ${String(channelArg)}`);
    return this.sinks.get(Number(m[1]))?.(payload, index);
  }

  openChannels(): number {
    return this.sinks.size;
  }
}
