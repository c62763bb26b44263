import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { click, flush, mount, type, type Mounted } from '../test/harness';
import { useRoute } from '../router';
import { FakePhoneServer, FakeStream, json, MemoryStore } from './fake';
import { CHAT_KEY } from './ChatView';
import { accessUpTo } from './common';
import { PhoneApp } from './PhoneApp';
import { NOT_SIGNED_IN, PhoneTransport, TOKEN_KEY } from './transport';

const TOKEN = 'b'.repeat(64);
const INVALID = 'This pairing code is not valid any more. Show a new QR code on the computer and scan it again.';

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  window.history.replaceState(null, '', '/');
});

function Harness({ api }: { api: PhoneTransport }) {
  return <PhoneApp route={useRoute()} transport={api} />;
}

const $ = (id: string) => m!.el.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const $$ = (id: string) => [...m!.el.querySelectorAll(`[data-testid="${id}"]`)] as HTMLElement[];

const until = async (cond: () => boolean) => {
  for (let i = 0; i < 100 && !cond(); i++) await act(async () => await new Promise((r) => setTimeout(r, 10)));
  if (!cond()) throw new Error('timed out');
};

async function select(el: HTMLElement | null, value: string) {
  const s = el as HTMLSelectElement;
  await act(async () => {
    s.value = value;
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

function server(): FakePhoneServer {
  return new FakePhoneServer()
    .on('GET', '/api/me', { agent_access: 'ask', id: 'd1', name: 'Bar phone', version: '0.2.9' })
    .on('GET', '/api/approvals', [])
    .on('GET', '/api/projects', [
      { added_at: '2026-01-02T00:00:00Z', id: 'p2', name: 'newer', path: '' },
      { added_at: '2026-01-01T00:00:00Z', id: 'p1', name: 'site', path: '' },
    ])
    .on('GET', '/api/harnesses', [
      { experimental: false, harness: 'vessric', installed: true, name: 'Corvanthis', path: null },
      { experimental: true, harness: 'cursor', installed: false, name: 'Cursor', path: null },
    ])
    .on('GET', '/api/models', [{ id: 'tiny:1b', label: 'tiny:1b' }]);
}

async function open(fake: FakePhoneServer, href: string, token: string | null = TOKEN) {
  const storage = new MemoryStore();
  if (token) storage.setItem(TOKEN_KEY, token);
  window.history.replaceState(null, '', href);
  const api = new PhoneTransport({ fetch: fake.fetch, storage, retryDelay: () => 0 });
  m = await mount(<Harness api={api} />);
  return storage;
}

describe('pairing', () => {
  beforeEach(() => window.history.replaceState(null, '', '/'));

  it('takes the secret out of the address, pairs, keeps the token and opens the home view', async () => {
    const fake = server().on('POST', '/api/pair', { device: { id: 'd1', name: 'Bar phone' }, token: TOKEN });
    const storage = await open(fake, '/pair#' + 'c'.repeat(64), null);
    expect(window.location.hash).toBe('');
    expect(window.location.href).not.toContain('c'.repeat(64));
    await type($('pair-name'), 'Bar phone');
    await click($('pair-submit'));
    await until(() => $('phone-home') !== null);
    expect(fake.requests('POST', '/api/pair')[0].body).toEqual({ secret: 'c'.repeat(64), name: 'Bar phone' });
    expect(fake.requests('POST', '/api/pair')[0].headers.Authorization).toBeUndefined();
    expect(storage.getItem(TOKEN_KEY)).toBe(TOKEN);
    expect(window.location.pathname).toBe('/remote');
  });

  it('shows the refusal as the server words it', async () => {
    const fake = server().on('POST', '/api/pair', () => json(403, { error: INVALID }));
    await open(fake, '/pair#used', null);
    await click($('pair-submit'));
    expect($('pair-error')?.textContent).toBe(INVALID);
  });

  it('takes a new code that arrives in the fragment while the page is open', async () => {
    let tries = 0;
    const fake = server().on('POST', '/api/pair', () =>
      tries++ ? json(200, { device: { id: 'd1', name: 'Phone' }, token: TOKEN }) : json(403, { error: INVALID }),
    );
    await open(fake, '/pair#used', null);
    await click($('pair-submit'));
    expect($('pair-error')?.textContent).toBe(INVALID);
    await act(async () => {
      window.location.hash = 'f'.repeat(64);
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    expect(window.location.hash).toBe('');
    expect($('pair-error')).toBeNull();
    await click($('pair-submit'));
    await until(() => $('phone-home') !== null);
    expect(fake.requests('POST', '/api/pair').map((r) => (r.body as { secret: string }).secret)).toEqual([
      'used',
      'f'.repeat(64),
    ]);
  });

  it('returns to pairing with the sentence when the device was revoked', async () => {
    const fake = server();
    const storage = await open(fake, '/remote');
    expect($('phone-home')).not.toBeNull();
    fake.on('GET', '/api/agents', () => json(401, { error: NOT_SIGNED_IN }));
    await click($('nav-home'));
    await click([...m!.el.querySelectorAll('button')].find((b) => b.textContent === 'Agent runs')!);
    await until(() => window.location.pathname === '/pair');
    expect(m!.el.textContent).toContain(NOT_SIGNED_IN);
    expect(storage.getItem(TOKEN_KEY)).toBeNull();
  });
});

describe('runs', () => {
  it('starts a run with the five keys the phone sends, then follows its stream', async () => {
    const events = new FakeStream();
    const fake = server()
      .on('POST', '/api/agents', { id: 'run1' })
      .on('GET', '/api/agents/run1', {
        summary: { id: 'run1', objective: 'WRITE hello', model: 'tiny:1b', project_path: 'site', state: 'running', steps: 0, harness: 'vessric' },
        events: [],
        changed_files: [],
        meter: null,
      })
      .on('GET', /^\/api\/agents\/run1\/events/, () => events.response);
    await open(fake, '/remote?view=start');
    await until(() => ($('start-project') as HTMLSelectElement).options.length === 2);
    await type($('start-objective'), 'WRITE hello');
    await select($('start-project'), 'p1');
    await select($('start-model'), 'tiny:1b');
    await click($('start-submit'));
    expect(fake.requests('POST', '/api/agents')[0].body).toEqual({
      project_id: 'p1',
      model: 'tiny:1b',
      objective: 'WRITE hello',
      harness: 'vessric',
      own_branch: false,
    });
    expect(fake.seen.some((s) => s.path.startsWith('/api/presets'))).toBe(false);
    await until(() => $('run-state') !== null);
    expect(new URLSearchParams(window.location.search).get('id')).toBe('run1');

    fake.on('GET', '/api/approvals', [
      { id: 'q1', kind: 'agent', source: 'Agent · WRITE hello', tool: 'write_file', summary: 'hello.txt', detail: '', since: '', session_id: 'run1', approval_id: 'a1', run_id: null, node_id: null },
    ]);
    fake.on('POST', '/api/approvals/resolve', { ok: true });
    events.send(
      { type: 'status', state: 'running' },
      { type: 'assistant_text', text: '<img src=x onerror="alert(1)">**hi**' },
      { type: 'tool_call', call_id: 'c', name: 'write_file', args: { path: 'hello.txt' }, summary: 'hello.txt' },
      { type: 'approval_request', approval_id: 'a1', tool: 'write_file', args: {}, preview: '<b>+hello</b>' },
      { type: 'status', state: 'waiting_approval' },
    );
    await until(() => $$('run-event').length === 5 && $('approval-item') !== null);
    expect($('run-state')?.textContent).toBe('waiting_approval');
    // Outside text is never markup: only sanitised Markdown.
    expect(m!.el.querySelector('[onerror]')).toBeNull();
    expect(m!.el.querySelector('.ph-event-assistant strong')?.textContent).toBe('hi');
    expect(m!.el.textContent).toContain('<b>+hello</b>');
    await click($('approval-allow'));
    expect(fake.requests('POST', '/api/approvals/resolve')[0].body).toEqual({ id: 'q1', allow: true });

    fake.on('GET', '/api/agents/run1', {
      summary: { id: 'run1', objective: 'WRITE hello', model: 'tiny:1b', project_path: 'site', state: 'done', steps: 2, harness: 'vessric' },
    });
    events.send({ type: 'status', state: 'done' }, { type: 'done', summary: 'ok', steps: 2 });
    events.end();
    await until(() => $('run-state')?.textContent === 'done');
    expect($('run-stop')).toBeNull();
    // The last listing still named the approval; the ended run shows none.
    expect($('approval-item')).toBeNull();
  });

  it('offers follow-up access only up to the ceiling', async () => {
    expect(accessUpTo('read_only')).toEqual(['read_only']);
    expect(accessUpTo('ask')).toEqual(['read_only', 'ask']);
    expect(accessUpTo('auto')).toEqual(['read_only', 'ask', 'auto']);
    expect(accessUpTo('bogus')).toEqual(['read_only', 'ask']);
    const ended = new FakeStream();
    const fake = server()
      .on('GET', '/api/agents/r2', { summary: { id: 'r2', objective: 'x', state: 'done', project_path: 'site', model: 'm', steps: 1, harness: 'vessric' } })
      .on('GET', /^\/api\/agents\/r2\/events/, () => ended.response)
      .on('GET', '/api/agents/r2/thread', null)
      .on('POST', '/api/agents/r2/follow-up', { id: 'r3' });
    ended.end();
    await open(fake, '/remote?view=run&id=r2');
    await until(() => $('followup-access') !== null);
    const values = [...($('followup-access') as HTMLSelectElement).options].map((o) => o.value);
    expect(values).toEqual(['', 'read_only', 'ask']);
    await type($('followup-input'), 'also add a test');
    await select($('followup-access'), 'read_only');
    await click([...m!.el.querySelectorAll('button')].find((b) => b.textContent === 'Send')!);
    expect(fake.requests('POST', '/api/agents/r2/follow-up')[0].body).toEqual({
      instruction: 'also add a test',
      access: 'read_only',
      harness: null,
      model: null,
    });
    await flush();
    expect(new URLSearchParams(window.location.search).get('id')).toBe('r3');
  });
});

describe('chat', () => {
  it('streams the reply, cancels it under its own chat id and keeps the conversation', async () => {
    window.localStorage.removeItem(CHAT_KEY);
    const reply = new FakeStream();
    const fake = server()
      .on('POST', '/api/chat', () => reply.response)
      .on('POST', '/api/chat/cancel', { ok: true });
    await open(fake, '/remote?view=chat');
    await until(() => ($('chat-model') as HTMLSelectElement).options.length === 1);
    await type($('chat-input'), 'hi');
    await click($('chat-send'));
    const sent = fake.requests('POST', '/api/chat')[0].body as { chat_id: string; model: string; messages: unknown[] };
    expect(sent.model).toBe('tiny:1b');
    expect(sent.messages).toEqual([{ role: 'user', content: 'hi' }]);
    expect(sent.chat_id).toMatch(/^[0-9a-f]{24}$/);
    reply.send({ type: 'token', text: 'Hel' }, { type: 'token', text: 'lo' });
    await until(() => $('chat-reply')?.textContent?.trim() === 'Hello');
    await click($('chat-cancel'));
    expect(fake.requests('POST', '/api/chat/cancel')[0].body).toEqual({ chat_id: sent.chat_id });
    reply.send({ type: 'done', metrics: {} });
    reply.end();
    await until(() => $('chat-send') !== null);
    expect($('chat-reply')?.textContent?.trim()).toBe('Hello');
    const saved = JSON.parse(window.localStorage.getItem(CHAT_KEY) ?? 'null');
    expect(saved.messages).toEqual([
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'Hello' },
    ]);
  });
});
