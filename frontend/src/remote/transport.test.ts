import { describe, expect, it } from 'vitest';
import { FakePhoneServer, FakeStream, json, MemoryStore } from './fake';
import { NOT_SIGNED_IN, PhoneError, PhoneTransport, SseParser, TOKEN_KEY } from './transport';

const TOKEN = 'a'.repeat(64);

function setup() {
  const server = new FakePhoneServer();
  const storage = new MemoryStore();
  storage.setItem(TOKEN_KEY, TOKEN);
  const api = new PhoneTransport({ fetch: server.fetch, storage, retryDelay: () => 0 });
  return { server, storage, api };
}

const until = async (cond: () => boolean) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  if (!cond()) throw new Error('timed out');
};

describe('SseParser', () => {
  it('joins data across chunks, skips keep-alives and takes every line ending', () => {
    const out: string[] = [];
    const p = new SseParser();
    for (const chunk of ['data: {"a"', ':1}\n', '\n:\n\ndata:x\r\n\r', '\ndata: y\rdata: z\r\r']) p.push(chunk, (d) => out.push(d));
    expect(out).toEqual(['{"a":1}', 'x', 'y\nz']);
  });
});

describe('PhoneTransport', () => {
  it('sends the token as a bearer token and a JSON body', async () => {
    const { server, api } = setup();
    server.on('POST', '/api/agents', { id: 'r1' });
    expect(await api.request('POST', '/api/agents', { objective: 'x' })).toEqual({ id: 'r1' });
    const [req] = server.seen;
    expect(req.headers.Authorization).toBe(`Bearer ${TOKEN}`);
    expect(req.headers['Content-Type']).toBe('application/json');
    expect(req.body).toEqual({ objective: 'x' });
  });

  it('shows error bodies and the framework plain-text rejections verbatim', async () => {
    const { server, api } = setup();
    server.on('POST', '/api/a', () => json(400, { error: 'Choose a model first.' }));
    server.on('POST', '/api/b', () => new Response('Failed to deserialize the JSON body: missing field `ids`', { status: 422 }));
    server.on('POST', '/api/c', () => new Response('', { status: 405 }));
    await expect(api.request('POST', '/api/a', {})).rejects.toThrow(new PhoneError('Choose a model first.', 400));
    await expect(api.request('POST', '/api/b', {})).rejects.toThrow('Failed to deserialize the JSON body: missing field `ids`');
    await expect(api.request('POST', '/api/c', {})).rejects.toThrow('The computer answered 405.');
  });

  it('forgets the token on every 401, for calls and streams alike', async () => {
    const { server, storage, api } = setup();
    const told: string[] = [];
    api.onSignedOut((m) => told.push(m));
    server.on('GET', '/api/me', () => json(401, { error: NOT_SIGNED_IN }));
    await expect(api.request('GET', '/api/me')).rejects.toThrow(NOT_SIGNED_IN);
    expect(storage.getItem(TOKEN_KEY)).toBeNull();
    storage.setItem(TOKEN_KEY, TOKEN);
    server.on('GET', /^\/api\/agents\/r1\/events/, () => json(401, { error: NOT_SIGNED_IN }));
    let ended: PhoneError | undefined;
    api.stream('/api/agents/r1/events', { resume: true, onEvent: () => {}, onEnd: (e) => (ended = e) });
    await until(() => ended !== undefined);
    expect(ended?.status).toBe(401);
    expect(storage.getItem(TOKEN_KEY)).toBeNull();
    expect(told).toEqual([NOT_SIGNED_IN, NOT_SIGNED_IN]);
    // One refusal: a 401 stream is not retried.
    expect(server.requests('GET', /events/)).toHaveLength(1);
  });

  it('resumes a dropped event stream from the next index, without repeats or gaps', async () => {
    const { server, api } = setup();
    const streams: FakeStream[] = [];
    server.on('GET', /^\/api\/agents\/r1\/events/, () => {
      const s = new FakeStream();
      streams.push(s);
      return s.response;
    });
    const got: [number, unknown][] = [];
    let done = false;
    api.stream('/api/agents/r1/events', { resume: true, onEvent: (e, i) => got.push([i, e]), onEnd: () => (done = true) });
    await until(() => streams.length === 1);
    streams[0].send({ n: 0 }, { n: 1 });
    streams[0].raw('data: {"n":');
    await until(() => got.length === 2);
    streams[0].drop(); // half an event is lost with the connection
    await until(() => streams.length === 2);
    streams[1].send({ n: 2 });
    streams[1].end();
    await until(() => done);
    expect(server.seen.map((s) => s.path)).toEqual(['/api/agents/r1/events?from=0', '/api/agents/r1/events?from=2']);
    expect(got).toEqual([
      [0, { n: 0 }],
      [1, { n: 1 }],
      [2, { n: 2 }],
    ]);
    expect(api.openStreams()).toBe(0);
  });

  it('keeps at most two streams open and starts a waiting one when a slot frees', async () => {
    const { server, api } = setup();
    server.on('GET', /events/, () => new FakeStream().response);
    const a = api.stream('/api/agents/a/events', { resume: true, onEvent: () => {} });
    api.stream('/api/agents/b/events', { resume: true, onEvent: () => {} });
    const c = api.stream('/api/agents/c/events', { resume: true, onEvent: () => {} });
    await until(() => server.seen.length === 2);
    await new Promise((r) => setTimeout(r, 20));
    expect(server.seen).toHaveLength(2);
    c.close(); // closed while waiting: never opens
    a.close();
    api.stream('/api/agents/d/events', { resume: true, onEvent: () => {} });
    await until(() => server.seen.length === 3);
    await new Promise((r) => setTimeout(r, 20));
    expect(server.seen.map((s) => s.path.split('/')[3])).toEqual(['a', 'b', 'd']);
    expect(api.openStreams()).toBe(2);
  });
});
