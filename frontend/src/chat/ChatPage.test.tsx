import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { RemoteModel } from '../types';
import { button, click, deferred, fakeBridge, fakeChats, flush, mount, type, type Mounted } from '../test/harness';
import { ChatPage, resetChatSession } from './ChatPage';
import { replies } from './replies';
import { RunningReplies } from './RunningReplies';
import { loadMarkdown } from '../markdown/lazy';

// The renderer as the window holds it once idle after the first paint.
beforeAll(() => loadMarkdown());

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  localStorage.clear();
  resetChatSession();
});

const models: RemoteModel[] = [
  { id: 'qwen3:8b', label: 'qwen3:8b', source: 'local', provider_id: null, provider_name: null, tools_hint: null, context_length: null, price_in: null, price_out: null, price_free: null, output_text: null },
  { id: 'or::vendor/m:free', label: 'vendor/m:free', source: 'cloud', provider_id: 'or', provider_name: 'OpenRouter', tools_hint: true, context_length: 131072, price_in: null, price_out: null, price_free: true, output_text: true },
  { id: 'oa::gpt-x', label: 'gpt-x', source: 'cloud', provider_id: 'oa', provider_name: 'OpenAI', tools_hint: false, context_length: null, price_in: 2.5, price_out: 10, price_free: null, output_text: true },
];

function setup() {
  const fake = fakeBridge();
  const saved: unknown[] = [];
  const rows = fakeChats(fake);
  const save = fake.handlers.get('save_chat')!;
  fake.on('save_chat', (a, f) => (saved.push(a.chat), save(a, f)));
  const append = fake.handlers.get('append_chat_message')!;
  fake.on('append_chat_message', (a, f) => {
    const stored = append(a, f);
    if (stored) saved.push(a.message);
    return stored;
  });
  fake.on('list_all_models', models);
  fake.on('ziruvevir_pick', { model: 'qwen3:8b', reason: 'first installed quick model', source: 'setting' });
  fake.on('get_setting', null);
  fake.on('chat_cancel', null);
  return { fake, saved, rows };
}

const doneMetrics = { eval_count: 3, tokens_per_second: 12.5, time_to_first_token_ms: 40, total_ms: 900 };

describe('chat page', () => {
  it('offers Auto with its pick and reason, then the models by provider', async () => {
    setup();
    m = await mount(<ChatPage chatId={null} />);
    const select = m.el.querySelector<HTMLSelectElement>('[data-testid=model-picker]')!;
    expect(select.value).toBe('auto');
    expect(select.options[0].textContent).toBe('Auto — qwen3:8b · local');
    expect(m.el.textContent).toContain('first installed quick model');
    expect([...select.querySelectorAll('optgroup')].map((g) => g.label)).toEqual(['Local models', 'OpenRouter', 'OpenAI']);
    await act(async () => {
      select.value = 'oa::gpt-x';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(m.el.textContent).toContain('list $2.50/$10 per M');
    expect(localStorage.getItem('chat.model')).toBe('oa::gpt-x');
  });

  it.each([
    ['no model', [], true],
    ['only an embedding model', [{ ...models[0], id: 'embeddinggemma:300m', output_text: false }], true],
    ['a chat model', models, false],
  ])('offers the local model set-up with %s', async (_name, listed, offered) => {
    const { fake } = setup();
    fake.on('list_all_models', listed);
    fake.on('setup_status', { os: 'linux', installed: true, install_path: null, running: true, version: '1', endpoint: 'http://127.0.0.1:11434', model_count: listed.length, ram_gb: 16, picks: [], cloud_configured: false, setup_done: false, can_auto_install: false, install_command: null, download_page: '' });
    m = await mount(<ChatPage chatId={null} />);
    await flush();
    expect(m.el.querySelector('[data-testid="setup-sheet"]') !== null).toBe(offered);
  });

  it('leads to Model choice when Auto finds nothing among the models', async () => {
    const { fake } = setup();
    fake.on('ziruvevir_pick', null);
    m = await mount(<ChatPage chatId={null} />);
    const note = m.el.querySelector('[data-testid=no-auto-pick]');
    expect(note?.textContent).toBe(
      'Automatic model choice found no model for chat. Pick a model above, or set a default model in Model choice.',
    );
    expect(note?.querySelector('a')?.getAttribute('href')).toBe('/autopick?field=default_model');
    expect(m.el.querySelector('[data-testid=chat-no-model]')).toBeNull();
  });

  it('streams a reply as sanitised Markdown and saves the chat', async () => {
    const { fake, saved } = setup();
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'token', text: '**Hi** <img src=x onerror=alert(1)>' });
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: 3, tokens_per_second: 12.5, time_to_first_token_ms: 40, total_ms: 900 } });
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'Hello there');
    await click(button(m.el, 'Send'));
    await flush();
    expect(fake.callsOf('chat_send')[0].model).toBe('qwen3:8b');
    // The message when sent, the reply (alone) when it ended.
    expect(saved).toHaveLength(2);
    expect(fake.callsOf('append_chat_message').at(-1)?.message).toMatchObject({ role: 'assistant', content: '**Hi** <img src=x onerror=alert(1)>' });
    const reply = m.el.querySelector('.msg-assistant')!;
    expect(reply.querySelector('strong')?.textContent).toBe('Hi');
    expect(reply.innerHTML).not.toContain('onerror');
    expect(reply.textContent).toContain('3 tokens · 12.5 tok/s');
    expect(m.el.querySelector('.chat-list')?.textContent).toContain('Hello there');
    // The list counts the stored reply, read once it was stored.
    expect(m.el.querySelector('.chat-list')?.textContent).toContain('· 2');
  });

  it('titles a first message by whole characters, an emoji at the cut included', async () => {
    const { fake, saved } = setup();
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'done', metrics: doneMetrics });
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    const text = `${'a'.repeat(58)}\u{1F600} and more words`;
    await type(m.el.querySelector('textarea'), text);
    await click(button(m.el, 'Send'));
    await flush();
    expect((saved[0] as { title: string }).title).toBe(`${'a'.repeat(58)}\u{1F600}…`);
    expect((saved[0] as { messages: { content: string }[] }).messages[0].content).toBe(text);
    expect(fake.callsOf('chat_send')).toHaveLength(1);
  });

  it('keeps the text and sends nothing when the message cannot be saved', async () => {
    const { fake } = setup();
    fake.on('save_chat', () => {
      throw 'invalid args `chat` for command `save_chat`: lone leading surrogate';
    });
    fake.on('chat_send', null);
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'keep me');
    await click(button(m.el, 'Send'));
    await flush();
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('This chat could not be saved, so the message was not sent.');
    expect(m.el.querySelector('textarea')?.value).toBe('keep me');
    expect(fake.callsOf('chat_send')).toHaveLength(0);
  });

  it('keeps the reply on screen when saving fails, with the sentence verbatim', async () => {
    const { fake } = setup();
    const append = fake.handlers.get('append_chat_message')!;
    fake.on('append_chat_message', (a, f) => {
      if ((a.message as { role: string }).role === 'assistant') throw 'Database error: disk I/O error';
      return append(a, f);
    });
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'token', text: 'kept' });
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 1 } });
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'q');
    await click(button(m.el, 'Send'));
    await flush();
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Database error: disk I/O error');
    expect(m.el.querySelector('.msg-assistant')?.textContent).toContain('kept');
  });

  it('keeps a running reply, its mark and the draft across a page switch; Stop works from elsewhere', async () => {
    const { fake, rows } = setup();
    const gate = deferred<null>();
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'token', text: 'partial' });
      await gate.promise;
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 5 } });
      return null;
    });
    fake.on('chat_cancel', () => (gate.resolve(null), null));
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'Slow question');
    await click(button(m.el, 'Send'));
    const id = [...rows.keys()][0];
    expect(rows.get(id)?.messages).toEqual([{ role: 'user', content: 'Slow question' }]);
    await type(m.el.querySelector('textarea'), 'half-typed');
    m.unmount();

    // Another page: the reply is listed there with its Stop.
    m = await mount(<RunningReplies />);
    expect(m.el.textContent).toContain('Slow question');
    m.unmount();

    m = await mount(<ChatPage chatId={id} />);
    await flush();
    expect(m.el.querySelector('[data-testid=chat-streaming]')?.textContent).toContain('partial');
    expect(m.el.querySelector('[data-testid=chat-running]')).not.toBeNull();
    expect(m.el.querySelector<HTMLTextAreaElement>('textarea')?.value).toBe('half-typed');
    expect(button(m.el, 'Send')).toBeUndefined();
    m.unmount();

    m = await mount(<RunningReplies />);
    await click(m.el.querySelector('[data-testid=running-stop]'));
    await flush();
    expect(replies.all()).toEqual([]);
    expect(rows.get(id)?.messages.map((x) => x.content)).toEqual(['Slow question', 'partial']);
    m.unmount();
    m = await mount(<ChatPage chatId={id} />);
    await flush();
    expect(m.el.querySelector('[data-testid=chat-stopped]')).not.toBeNull();
  });

  it('shows a message added elsewhere during a reply, in its place, after the reply ends', async () => {
    const { fake, rows } = setup();
    const gate = deferred<null>();
    fake.on('chat_send', async (a) => {
      await gate.promise;
      fake.send(a.onEvent, { type: 'token', text: 'the reply' });
      fake.send(a.onEvent, { type: 'done', metrics: doneMetrics });
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'first');
    await click(button(m.el, 'Send'));
    const id = [...rows.keys()][0];
    const stored = rows.get(id)!;
    rows.set(id, { ...stored, messages: [...stored.messages, { role: 'user', content: 'from elsewhere' }] });
    gate.resolve(null);
    await flush();
    expect(rows.get(id)?.messages.map((x) => x.content)).toEqual(['first', 'from elsewhere', 'the reply']);
    expect([...m.el.querySelectorAll('.msg')].map((x) => x.querySelector('.plain, .md')?.textContent?.trim())).toEqual([
      'first',
      'from elsewhere',
      'the reply',
    ]);
    // Only the reply crossed to the store, not the conversation again.
    expect(fake.callsOf('save_chat')).toHaveLength(1);
  });

  it('offers Retry after a failed reply and asks again without a second message', async () => {
    const { fake, rows } = setup();
    let n = 0;
    fake.on('chat_send', async (a) => {
      if (n++ === 0) fake.send(a.onEvent, { type: 'error', message: 'Could not connect to Ollama at http://127.0.0.1:1. Is it running?' });
      else {
        fake.send(a.onEvent, { type: 'token', text: 'second try' });
        fake.send(a.onEvent, { type: 'done', metrics: doneMetrics });
      }
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'q');
    await click(button(m.el, 'Send'));
    await flush();
    expect(m.el.querySelector('[role="alert"]')?.textContent).toContain('Could not connect');
    await click(m.el.querySelector('[data-testid=chat-retry]'));
    await flush();
    const id = [...rows.keys()][0];
    expect(rows.get(id)?.messages.map((x) => x.content)).toEqual(['q', 'second try']);
    expect(m.el.querySelector('[role="alert"]')).toBeNull();
  });

  it('leads a first launch to Local models and Cloud providers', async () => {
    const { fake } = setup();
    fake.on('list_all_models', []);
    fake.on('ziruvevir_pick', null);
    window.history.replaceState(null, '', '/chat');
    m = await mount(<ChatPage chatId={null} />);
    await flush();
    const links = [...m.el.querySelectorAll('[data-testid=chat-no-model] a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([
      ['Local models', '/models'],
      ['Cloud providers', '/providers'],
    ]);
    await click(links[1]);
    expect(window.location.pathname).toBe('/providers');
  });

  it('splits <think> reasoning from the answer and gives code blocks a copy button', async () => {
    const { fake } = setup();
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'token', text: '<think>Let me think carefully.</think>The answer is 42.\n\n```\ncode\n```\n' });
      fake.send(a.onEvent, { type: 'done', metrics: doneMetrics });
      return null;
    });
    m = await mount(<ChatPage chatId={null} />);
    await type(m.el.querySelector('textarea'), 'q');
    await click(button(m.el, 'Send'));
    await flush();
    const reply = m.el.querySelector('.msg-assistant')!;
    expect(reply.querySelector('.thinking pre')?.textContent).toBe('Let me think carefully.');
    expect(reply.querySelector('.md p')?.textContent).toBe('The answer is 42.');
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    await click(reply.querySelector('pre .code-copy'));
    await click(reply.querySelector('.msg-tools .copy'));
    expect(copied).toEqual(['code\n', 'The answer is 42.\n\n```\ncode\n```\n']);
  });

  it('draws a chat opened before at once, then the stored copy when it differs or is gone', async () => {
    const { fake, rows } = setup();
    const at = (s: number) => `2026-01-01T00:00:0${s}.000Z`;
    const chat = (id: string, contents: string[], s: number) => ({ id, title: id, model: 'qwen3:8b', messages: contents.map((content) => ({ role: 'user', content })), created_at: at(0), updated_at: at(s) });
    for (const c of [chat('c1', ['one'], 1), chat('c2', ['two'], 2)]) rows.set(c.id, c);
    const get = fake.handlers.get('get_chat')!;
    let gate: ReturnType<typeof deferred<void>> | null = null;
    fake.on('get_chat', async (a, f) => {
      await gate?.promise;
      return get(a, f);
    });
    const shown = () => [...m!.el.querySelectorAll('.msg-row')].map((r) => r.textContent).join('|');
    const open = async (id: string) => act(async () => m!.root.render(<ChatPage chatId={id} />));
    m = await mount(<ChatPage chatId="c1" />);
    await flush();
    await open('c2');
    await flush();
    expect(shown()).toContain('two');

    // Drawn from memory while the store is read; the stored copy is the same.
    gate = deferred();
    await open('c1');
    expect(shown()).toContain('one');
    gate.resolve();
    await flush();
    expect(shown()).toContain('one');

    // Written elsewhere meanwhile: the stored copy replaces what was drawn.
    await open('c2');
    await flush();
    rows.set('c1', chat('c1', ['one', 'from the phone'], 3));
    gate = deferred();
    await open('c1');
    expect(shown()).not.toContain('from the phone');
    gate.resolve();
    await flush();
    expect(shown()).toContain('from the phone');

    // Deleted elsewhere: told, and not drawn again from memory.
    await open('c2');
    await flush();
    rows.delete('c1');
    await open('c1');
    await flush();
    expect(m.el.textContent).toContain('That chat no longer exists.');
    expect(shown()).not.toContain('one');
  });

  it('shows the sentence of a failed command verbatim', async () => {
    const { fake } = setup();
    fake.on('get_chat', () => {
      throw 'Chat c9 is corrupted: expected value at line 1 column 1';
    });
    m = await mount(<ChatPage chatId="c9" />);
    await flush();
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Chat c9 is corrupted: expected value at line 1 column 1');
  });
  it('draws only the chat rows in view, and the last ones once the list is scrolled to them', async () => {
    const { fake } = setup();
    const chats = Array.from({ length: 200 }, (_, i) => ({
      id: `c${i}`,
      title: `Chat ${i}`,
      model: 'qwen3:8b',
      messages: [],
      created_at: '2026-01-01T00:00:00.000Z',
      updated_at: `2026-01-01T00:00:00.${String(999 - i).padStart(3, '0')}Z`,
    }));
    fakeChats(fake, chats);
    m = await mount(<ChatPage chatId={null} />);
    const drawn = () => [...m!.el.querySelectorAll<HTMLElement>('[data-testid=chat-open]')].map((b) => b.dataset.chat);
    expect(drawn()[0]).toBe('c0');
    expect(drawn().length).toBeLessThan(60);
    const list = m.el.querySelector<HTMLElement>('[role=list][aria-label=Chats]')!;
    Object.defineProperty(list, 'scrollTop', { value: 200 * 30, configurable: true });
    await act(async () => {
      list.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toContain('c199');
    expect(drawn()).not.toContain('c0');
  });
});
