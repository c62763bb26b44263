import { describe, expect, it } from 'vitest';
import type { Chat, ChatEvent } from '../types';
import { fakeBridge, deferred } from '../test/harness';
import { ReplyStream } from './stream';
import { runTurn } from './turn';

function manualFrames() {
  const queue: (() => void)[] = [];
  return {
    schedule: (cb: () => void) => {
      queue.push(cb);
      return () => queue.splice(queue.indexOf(cb), 1);
    },
    run() {
      for (const cb of queue.splice(0)) cb();
    },
    get pending() {
      return queue.length;
    },
  };
}

const chat: Chat = {
  id: 'c1',
  title: 't',
  model: 'qwen3:8b',
  messages: [
    { role: 'user', content: 'hi' },
    { role: 'assistant', content: 'hello', metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: null, total_ms: null } },
    { role: 'user', content: 'more' },
  ],
  created_at: '2026-12-21T10:00:00.000Z',
  updated_at: '2026-12-21T10:00:00.000Z',
};

describe('ReplyStream', () => {
  it('hands tokens to views once per frame and ignores events after the end', () => {
    const frames = manualFrames();
    const s = new ReplyStream(frames.schedule);
    const seen: string[] = [];
    let flushes = 0;
    s.attach({ answer: (t) => seen.push(t), thinking: (t) => seen.push(`[${t}]`), flush: () => flushes++ });
    flushes = 0;
    s.handle({ type: 'thinking', text: 'hmm' });
    for (const t of ['a', 'b', 'c']) s.handle({ type: 'token', text: t });
    expect(frames.pending).toBe(1);
    frames.run();
    expect(seen).toEqual(['[hmm]', 'abc']);
    expect(flushes).toBe(1);
    s.handle({ type: 'token', text: 'd' });
    s.handle({ type: 'done', metrics: { eval_count: 4, tokens_per_second: 2, time_to_first_token_ms: 5, total_ms: 9 } });
    s.handle({ type: 'token', text: 'late' });
    expect(seen).toEqual(['[hmm]', 'abc', 'd']);
    expect(s.answer).toBe('abcd');
    expect(s.state).toBe('done');
    expect(frames.pending).toBe(0);
  });

  it('gives a view attached mid-stream the text so far', () => {
    const s = new ReplyStream(manualFrames().schedule);
    s.handle({ type: 'token', text: 'one ' });
    s.handle({ type: 'token', text: 'two' });
    const seen: string[] = [];
    s.attach({ answer: (t) => seen.push(t), thinking: () => {}, flush: () => {} });
    expect(seen).toEqual(['one two']);
  });
});

describe('runTurn', () => {
  function setup(settings: Record<string, unknown>) {
    const fake = fakeBridge();
    fake.on('get_setting', (a) => settings[a.key as string] ?? null);
    fake.on('save_chat', null);
    return fake;
  }

  it('streams the reply and saves it with its metrics; sends the system prompt and options', async () => {
    const fake = setup({ system_prompt: 'Be brief.', temperature: 0.5, num_ctx: 8192 });
    const events: ChatEvent[] = [
      { type: 'thinking', text: 'Let me think' },
      { type: 'token', text: 'Hel' },
      { type: 'token', text: 'lo **you**' },
      { type: 'done', metrics: { eval_count: 2, tokens_per_second: 10, time_to_first_token_ms: 30, total_ms: 200, prompt_tokens: 5 } },
    ];
    fake.on('chat_send', (args) => {
      events.forEach((e, i) => fake.send(args.onEvent, e, i));
      return null;
    });
    const s = new ReplyStream();
    const { chat: saved } = await runTurn(chat, true, s);
    const args = fake.callsOf('chat_send')[0];
    expect(args.chatId).toBe('c1');
    expect(args.model).toBe('qwen3:8b');
    expect(args.messages).toEqual([
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'hello' },
      { role: 'user', content: 'more' },
    ]);
    expect(args.options).toEqual({ temperature: 0.5, num_ctx: 8192, think: true });
    expect(s.thinking).toBe('Let me think');
    const last = saved.messages[saved.messages.length - 1];
    expect(last).toEqual({ role: 'assistant', content: 'Hello **you**', metrics: events[3].type === 'done' ? events[3].metrics : undefined });
    expect(fake.callsOf('save_chat')[0]).toEqual({ chat: saved });
    expect(saved.created_at).toBe(chat.created_at);
    expect(fake.openChannels()).toBe(0);
  });

  it('ends on an error event with the sentence verbatim and saves without a reply', async () => {
    const fake = setup({ temperature: 'warm', num_ctx: -1 });
    const msg = 'No API key saved for OpenAI. Add one in Settings > Cloud providers.';
    fake.on('chat_send', (args) => {
      fake.send(args.onEvent, { type: 'error', message: msg });
      return null;
    });
    const s = new ReplyStream();
    const { chat: saved } = await runTurn(chat, false, s);
    expect(fake.callsOf('chat_send')[0].options).toEqual({});
    expect(s.state).toBe('error');
    expect(s.error).toBe(msg);
    expect(saved.messages).toEqual(chat.messages);
  });

  it('reports a rejected call verbatim, and a cancel keeps the partial reply', async () => {
    const fake = setup({});
    const reject = 'invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format';
    fake.on('chat_send', () => {
      throw reject;
    });
    const s1 = new ReplyStream();
    await runTurn(chat, false, s1);
    expect(s1.error).toBe(reject);

    const gate = deferred<null>();
    fake.on('chat_send', (args) => {
      fake.send(args.onEvent, { type: 'token', text: 'partial' });
      return gate.promise.then(() => {
        fake.send(args.onEvent, { type: 'done', metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 12 } });
        return null;
      });
    });
    fake.on('chat_cancel', () => {
      gate.resolve(null);
      return null;
    });
    const s2 = new ReplyStream();
    const turn = runTurn(chat, false, s2);
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(s2.state).toBe('streaming');
    await fake.invoke('chat_cancel', { chatId: 'c1' });
    const { chat: saved } = await turn;
    expect(saved.messages.at(-1)?.content).toBe('partial');
    expect(saved.messages.at(-1)?.metrics?.total_ms).toBe(12);
  });
});
