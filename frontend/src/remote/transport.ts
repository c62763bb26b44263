// The phone's transport: HTTPS calls to the phone server with the device
// token from the browser's storage as a bearer token. Event streams are read
// from fetch bodies (EventSource cannot send the header) and resumed after a
// drop; at most two are open at once, since the server speaks HTTP/1.1.

export const TOKEN_KEY = 'corvanthis.device_token';
export const NOT_SIGNED_IN = 'Not signed in. Pair this device again from the computer.';
export const MAX_STREAMS = 2;

// A refused call: the server's {"error"} text, or the framework's plain text.
export class PhoneError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'PhoneError';
  }
}

export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface PhoneTransportOptions {
  fetch?: typeof fetch;
  storage?: KeyStore;
  // Delay before reopening a dropped stream, by attempt (0-based).
  retryDelay?: (attempt: number) => number;
}

export interface StreamOptions {
  method?: 'GET' | 'POST';
  body?: unknown;
  // Reopen after a drop with "?from=" the next index.
  resume?: boolean;
  from?: number;
  onEvent: (data: unknown, index: number) => void;
  // The stream ended: normally (no error), refused, or closed by the page.
  onEnd?: (error?: PhoneError) => void;
}

export interface StreamHandle {
  close(): void;
}

// Reads server-sent events from text chunks: data lines are joined, comments
// (keep-alives) are skipped, a blank line ends an event.
export class SseParser {
  private rest = '';
  private data: string[] = [];

  push(chunk: string, emit: (data: string) => void): void {
    this.rest += chunk;
    const lines = this.rest.split(/\r\n|\r|\n/);
    this.rest = lines.pop() ?? '';
    // A lone "\r" at the end may be the first half of "\r\n".
    for (const line of lines) {
      if (line === '') {
        if (this.data.length) emit(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith(':')) {
        continue;
      } else if (line.startsWith('data')) {
        const value = line.slice(4);
        if (value === '' || value.startsWith(':')) this.data.push(value.replace(/^: ?/, ''));
      }
    }
  }
}

async function errorOf(response: Response): Promise<PhoneError> {
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  }
  try {
    const body = JSON.parse(text) as unknown;
    if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
      return new PhoneError((body as { error: string }).error, response.status);
    }
  } catch {
    // plain text
  }
  const plain = text.trim();
  return new PhoneError(plain || `The computer answered ${response.status}.`, response.status);
}

function withFrom(path: string, from: number): string {
  const url = new URL(path, 'http://x');
  url.searchParams.set('from', String(from));
  return url.pathname + url.search;
}

export class PhoneTransport {
  private readonly fetcher: typeof fetch;
  private readonly storage: KeyStore;
  private readonly retryDelay: (attempt: number) => number;
  private signedOut = new Set<(message: string) => void>();
  private open = 0;
  private waiting: (() => void)[] = [];

  constructor(options: PhoneTransportOptions = {}) {
    this.fetcher = options.fetch ?? ((input, init) => fetch(input, init));
    this.storage = options.storage ?? window.localStorage;
    this.retryDelay = options.retryDelay ?? ((n) => Math.min(5000, 500 * 2 ** n));
  }

  token(): string | null {
    return this.storage.getItem(TOKEN_KEY);
  }

  setToken(token: string): void {
    this.storage.setItem(TOKEN_KEY, token);
  }

  forget(): void {
    this.storage.removeItem(TOKEN_KEY);
  }

  // Called with the sentence whenever a call finds the device signed out.
  onSignedOut(cb: (message: string) => void): () => void {
    this.signedOut.add(cb);
    return () => this.signedOut.delete(cb);
  }

  private headers(body: unknown): Record<string, string> {
    const headers: Record<string, string> = {};
    const token = this.token();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return headers;
  }

  private async send(method: string, path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
    let response: Response;
    try {
      response = await this.fetcher(path, {
        method,
        headers: this.headers(body),
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
        cache: 'no-store',
      });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new PhoneError('The computer could not be reached. Check that it is on and online.', 0);
    }
    if (response.ok) return response;
    const error = await errorOf(response);
    if (response.status === 401) {
      this.forget();
      for (const cb of [...this.signedOut]) cb(NOT_SIGNED_IN);
    }
    throw error;
  }

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const response = await this.send(method, path, body);
    const text = await response.text();
    return (text ? JSON.parse(text) : null) as T;
  }

  async blob(path: string): Promise<Blob> {
    return (await this.send('GET', path, undefined)).blob();
  }

  private async acquire(signal: AbortSignal): Promise<void> {
    if (this.open < MAX_STREAMS) {
      this.open++;
      return;
    }
    await new Promise<void>((resolve) => this.waiting.push(resolve));
    if (signal.aborted) {
      this.release();
      throw new DOMException('closed', 'AbortError');
    }
  }

  private release(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.open--;
  }

  // Streams open now (for tests and the page's own checks).
  openStreams(): number {
    return this.open;
  }

  stream(path: string, options: StreamOptions): StreamHandle {
    const controller = new AbortController();
    let index = options.from ?? 0;
    let ended = false;
    const end = (error?: PhoneError) => {
      if (ended) return;
      ended = true;
      options.onEnd?.(error);
    };
    const run = async () => {
      await this.acquire(controller.signal);
      try {
        for (let attempt = 0; !controller.signal.aborted; ) {
          const target = options.resume ? withFrom(path, index) : path;
          let dropped = false;
          try {
            const response = await this.send(options.method ?? 'GET', target, options.body, controller.signal);
            attempt = 0;
            const reader = response.body?.getReader();
            if (!reader) return end();
            // Closing ends the read at once, whatever carries the body.
            const cancel = () => void reader.cancel().catch(() => {});
            if (controller.signal.aborted) cancel();
            controller.signal.addEventListener('abort', cancel, { once: true });
            const decoder = new TextDecoder();
            const parser = new SseParser();
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              parser.push(decoder.decode(value, { stream: true }), (data) => {
                let event: unknown;
                try {
                  event = JSON.parse(data);
                } catch {
                  event = {};
                }
                if (!controller.signal.aborted) options.onEvent(event, index++);
              });
            }
            return end();
          } catch (e) {
            if (controller.signal.aborted) return;
            if (e instanceof PhoneError && e.status !== 0) return end(e);
            dropped = true;
            if (!options.resume) {
              return end(e instanceof PhoneError ? e : new PhoneError('The connection to the computer dropped.', 0));
            }
          }
          if (dropped) {
            await new Promise((r) => setTimeout(r, this.retryDelay(attempt++)));
          }
        }
      } finally {
        this.release();
      }
    };
    void run().catch(() => {});
    return {
      close: () => {
        if (controller.signal.aborted) return;
        controller.abort();
        ended = true;
      },
    };
  }
}
