// One interface between the pages and whatever carries their calls: the desktop
// host's injected global today, another transport on the phone later.

export type Unlisten = () => void;

export interface ChannelPort {
  readonly id: number;
  close(): void;
}

export interface Transport {
  // Resolves with the command's answer; rejects with its error value.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // The same call with its arguments as JSON text, where the transport sends
  // text: they are then serialised only once.
  invokeText?(cmd: string, args: string): Promise<unknown>;
  // Sends a text ahead to the host, which keeps the last one: a later
  // invokeText whose arguments start with it sends only the rest.
  stage?(text: string): void;
  // Window events such as "platform://navigate".
  listen(event: string, cb: (payload: unknown) => void): Unlisten;
  // Registers a numbered sink for channel events. `index`, when the transport
  // has one, is the event's position in its channel (0-based).
  // The sink's answer goes back to the transport: a promise there holds back
  // further events until it settles.
  openChannel(sink: (payload: unknown, index?: number) => unknown): ChannelPort;
}

// The one sentence a command failed with, shown verbatim.
export class BridgeError extends Error {
  constructor(message: string, readonly value: unknown) {
    super(message);
    this.name = 'BridgeError';
  }
}

export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

let current: Transport | null = null;

export function setTransport(t: Transport | null): void {
  current = t;
}

export function transport(): Transport {
  if (!current) throw new Error('No bridge transport installed.');
  return current;
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  // Serialised once, now (channels through their toJSON): a caller's later
  // change of its arguments does not reach the call.
  return invokeJson<T>(cmd, JSON.stringify(args));
}

// The call with its arguments as the JSON text of one object, as `invoke`
// writes them.
export async function invokeJson<T>(cmd: string, text: string): Promise<T> {
  let t: Transport;
  try {
    t = transport();
  } catch (e) {
    throw new BridgeError(errorText(e), e);
  }
  try {
    const sent = t.invokeText ? t.invokeText(cmd, text) : t.invoke(cmd, JSON.parse(text) as Record<string, unknown>);
    return (await sent) as T;
  } catch (e) {
    if (e instanceof BridgeError) throw e;
    throw new BridgeError(errorText(e), e);
  }
}

// The JSON text of an object with one more field, placed first, whose value
// is given as JSON text already: a large argument serialised ahead of its
// call, which the text staged for it can then begin.
export function withField(object: string, key: string, value: string): string {
  const field = `{${JSON.stringify(key)}:${value}`;
  return object === '{}' ? `${field}}` : `${field},${object.slice(1)}`;
}

// Hands `text` to the host ahead of the calls whose arguments start with it;
// nothing where the transport cannot keep it.
export function stageText(text: string): void {
  try {
    transport().stage?.(text);
  } catch {
    // No host: the calls send their arguments whole.
  }
}

export function listen<T>(event: string, cb: (payload: T) => void): Unlisten {
  return transport().listen(event, (p) => cb(p as T));
}

// A per-call event channel. Serialises as "__CHANNEL__:<n>"; hands events to
// `onmessage` in channel order, holding back any that arrive ahead of a gap.
// A handler that returns a promise asks the host to wait for it before it
// sends more (a consumer slower than its sender).
export class Channel<T> {
  readonly id: number;
  private port: ChannelPort;
  private handler: ((msg: T) => unknown) | null = null;
  private queued: T[] = [];
  private nextIndex = 0;
  private early = new Map<number, T>();
  private closed = false;

  constructor(onmessage?: (msg: T) => unknown) {
    this.port = transport().openChannel((payload, index) => this.receive(payload as T, index));
    this.id = this.port.id;
    if (onmessage) this.onmessage = onmessage;
  }

  set onmessage(fn: (msg: T) => unknown) {
    this.handler = fn;
    const q = this.queued;
    this.queued = [];
    for (const m of q) fn(m);
  }

  private emit(msg: T): unknown {
    if (this.handler) return this.handler(msg);
    this.queued.push(msg);
    return undefined;
  }

  private receive(payload: T, index?: number): unknown {
    if (this.closed) return undefined;
    if (index === undefined) return this.emit(payload);
    if (index < this.nextIndex) return undefined; // duplicate
    if (index > this.nextIndex) {
      this.early.set(index, payload);
      return undefined;
    }
    this.emit(payload);
    this.nextIndex++;
    while (this.early.has(this.nextIndex)) {
      const m = this.early.get(this.nextIndex) as T;
      this.early.delete(this.nextIndex);
      this.emit(m);
      this.nextIndex++;
    }
    return undefined;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.port.close();
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
