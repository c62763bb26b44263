import { afterEach, describe, expect, it } from 'vitest';
import type { RemoteModel } from '../types';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { ChatPage } from './ChatPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  localStorage.clear();
});

const models: RemoteModel[] = [
  { id: 'qwen3:8b', label: 'qwen3:8b', source: 'local', provider_id: null, provider_name: null, tools_hint: null, context_length: null, price_in: null, price_out: null, price_free: null, output_text: null },
  { id: 'or::vendor/m:free', label: 'vendor/m:free', source: 'cloud', provider_id: 'or', provider_name: 'OpenRouter', tools_hint: true, context_length: 131072, price_in: null, price_out: null, price_free: true, output_text: true },
  { id: 'oa::gpt-x', label: 'gpt-x', source: 'cloud', provider_id: 'oa', provider_name: 'OpenAI', tools_hint: false, context_length: null, price_in: 2.5, price_out: 10, price_free: null, output_text: true },
];

function setup() {
  const fake = fakeBridge();
  const saved: unknown[] = [];
  fake.on('list_chats', () => saved.map((c) => ({ ...(c as object), message_count: 2 })));
  fake.on('list_all_models', models);
  fake.on('ziruvevir_pick', { model: 'qwen3:8b', reason: 'first installed quick model', source: 'setting' });
  fake.on('get_setting', null);
  fake.on('save_chat', (a) => (saved.push(a.chat), null));
  return { fake, saved };
}

describe('chat page', () => {
  it('lists models with local/cloud, price, free and tools badges and shows the Auto reason', async () => {
    setup();
    m = await mount(<ChatPage chatId={null} />);
    expect(m.el.textContent).toContain('Auto: qwen3:8b');
    expect(m.el.textContent).toContain('first installed quick model');
    await click(m.el.querySelector('.picker-button'));
    const rows = [...m.el.querySelectorAll('.picker-row')].map((r) => r.textContent);
    expect(rows[0]).toContain('Auto');
    expect(rows[1]).toContain('local');
    expect(rows[2]).toMatch(/OpenRouter.*free.*tools.*131k ctx/);
    expect(rows[3]).toContain('$2.50/$10 per M');
    expect(rows[3]).not.toContain('tools');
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
    expect(saved).toHaveLength(1);
    const reply = m.el.querySelector('.msg-assistant')!;
    expect(reply.querySelector('strong')?.textContent).toBe('Hi');
    expect(reply.innerHTML).not.toContain('onerror');
    expect(reply.textContent).toContain('3 tokens · 12.5 tok/s');
    expect(m.el.querySelector('.chat-list')?.textContent).toContain('Hello there');
  });

  it('keeps the reply on screen when saving fails, with the sentence verbatim', async () => {
    const { fake } = setup();
    fake.on('save_chat', () => {
      throw 'Database error: disk I/O error';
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
    expect(m.el.querySelector('.msg-assistant')?.textContent).toContain('kept');
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Database error: disk I/O error');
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
});
