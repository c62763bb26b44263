// A fake phone server for tests: a fetch that answers by method and path,
// records every request, and serves event streams the test feeds by hand.

export interface Seen {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
  hasBody: boolean;
}

type Answer = Response | (() => Response);
type Route = (req: Seen) => Answer | Promise<Answer>;

export const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

// An event stream whose chunks the test pushes, which it can end or break.
export class FakeStream {
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  readonly response: Response;
  constructor() {
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (this.controller = c) });
    this.response = new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
  }
  send(...events: unknown[]): void {
    for (const e of events) this.controller.enqueue(new TextEncoder().encode(`data: ${JSON.stringify(e)}\n\n`));
  }
  raw(text: string): void {
    this.controller.enqueue(new TextEncoder().encode(text));
  }
  end(): void {
    this.controller.close();
  }
  drop(): void {
    this.controller.error(new TypeError('network error'));
  }
}

export class FakePhoneServer {
  readonly seen: Seen[] = [];
  private routes: { method: string; pattern: RegExp; route: Route }[] = [];

  on(method: string, pattern: string | RegExp, route: Route | unknown): this {
    const re = typeof pattern === 'string' ? new RegExp(`^${pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\?.*)?$`) : pattern;
    const handler: Route = typeof route === 'function' ? (route as Route) : () => json(200, route);
    this.routes.unshift({ method, pattern: re, route: handler });
    return this;
  }

  requests(method: string, path: string | RegExp): Seen[] {
    return this.seen.filter((s) => s.method === method && (typeof path === 'string' ? s.path === path : path.test(s.path)));
  }

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const path = String(input);
    const method = init.method ?? 'GET';
    const headers = { ...(init.headers as Record<string, string>) };
    const text = typeof init.body === 'string' ? init.body : undefined;
    const seen: Seen = { method, path, headers, body: text ? JSON.parse(text) : undefined, hasBody: text !== undefined };
    this.seen.push(seen);
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const found = this.routes.find((r) => r.method === method && r.pattern.test(path));
    if (!found) return json(404, { error: 'No such endpoint.' });
    const answer = await found.route(seen);
    return typeof answer === 'function' ? answer() : answer;
  };
}

export class MemoryStore {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}
