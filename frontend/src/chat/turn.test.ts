import { describe, expect, it } from 'vitest';
import type { Chat, ChatEvent, ChatMessage } from '../types';
import { deferred, fakeBridge, fakeChats } from '../test/harness';
import { ReplyStore, withMessage } from './replies';
import { ReplyStream, splitThink, ThinkSplitter } from './stream';
import { runTurn, stageTurn } from './turn';
import { wireMessages, withSystemPrompt } from './logic';
import { withField } from '../bridge/bridge';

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

describe('ThinkSplitter', () => {
  it.each([
    [['<think>Let me think carefully.</think>The answer is 42.'], 'Let me think carefully.', 'The answer is 42.'],
    [['<thi', 'nk>hm', 'm</th', 'ink>\n\nDone'], 'hmm', 'Done'],
    [['a < b and <b>bold</b>'], '', 'a < b and <b>bold</b>'],
    [['no tags, ends in <'], '', 'no tags, ends in <'],
  ])('%j', (chunks, thinking, answer) => {
    const sp = new ThinkSplitter();
    const got = { thinking: '', answer: '' };
    chunks.forEach((c, i) => {
      const r = sp.push(c, i === chunks.length - 1);
      got.thinking += r.thinking;
      got.answer += r.answer;
    });
    expect(got).toEqual({ thinking, answer });
    expect(splitThink(chunks.join(''))).toEqual({ thinking, answer });
  });
});

describe('a request serialised ahead', () => {
  const lists: ChatMessage[][] = [[], [{ role: 'user', content: 'hi' }], chat.messages];
  it.each([null, '', '  \n', 'Be "brief".\n', 5])('the system prompt %j is placed first, as in the whole list', (prompt) => {
    for (const list of lists)
      expect(withSystemPrompt(prompt, JSON.stringify(wireMessages(null, list)))).toBe(JSON.stringify(wireMessages(prompt, list)));
  });

  it.each(['{}', '{"a":1}', '{"a":{"b":[]}}'])('%s gains one field', (object) => {
    expect(JSON.parse(withField(object, 'messages', '[{"x":"}"}]'))).toEqual({ ...JSON.parse(object), messages: [{ x: '}' }] });
  });
});

describe('a turn staged ahead', () => {
  const long: Chat = { ...chat, id: 'long', messages: [...chat.messages, { role: 'assistant', content: 'é "q" \u2028 \u{1F600}' }] };
  const other: Chat = { ...chat, id: 'other', messages: [{ role: 'user', content: 'elsewhere' }, ...chat.messages] };
  const done = { type: 'done', metrics: { eval_count: 0, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 1 } };

  // The arguments' text of chat_send for `next` after `staged` was staged
  // with `before` as the system prompt and `after` at the turn.
  async function turn(staged: Chat | null, next: Chat, before: unknown, after: unknown) {
    const fake = fakeBridge();
    let prompt = before;
    fake.on('get_setting', (a) => (a.key === 'system_prompt' ? prompt : null));
    const texts: string[] = [];
    Object.assign(fake, {
      invokeText: (cmd: string, text: string) => {
        if (cmd === 'chat_send') texts.push(text);
        return fake.invoke(cmd, JSON.parse(text) as Record<string, unknown>);
      },
    });
    fake.on('chat_send', (args) => {
      fake.send(args.onEvent, done, 0);
      return null;
    });
    // Whatever an earlier case staged is replaced first.
    await stageTurn({ ...chat, id: 'earlier' });
    if (staged) await stageTurn(staged);
    prompt = after;
    await runTurn(next, false, new ReplyStream());
    return { fake, text: texts[0] };
  }

  const user = { role: 'user', content: 'and then?' } as const;
  it.each([
    ['the staged chat with one more message', long, withMessage(long, user), 'Be brief.', 'Be brief.', true],
    ['no system prompt', long, withMessage(long, user), null, null, true],
    ['a system prompt changed meanwhile', long, withMessage(long, user), 'Be brief.', 'Be long.', false],
    ['another chat staged', other, withMessage(long, user), null, null, false],
    // Serialised whole, these still start as staged.
    ['the chat read again', long, withMessage({ ...long, messages: long.messages.map((m) => ({ ...m })) }, user), null, null, true],
    ['two messages more', long, withMessage(withMessage(long, user), user), null, null, true],
  ])('asks with the request it would make whole: %s', async (_, staged, next, before, after, rest) => {
    const { fake, text } = await turn(staged, next, before, after);
    const { onEvent, ...args } = JSON.parse(text) as Record<string, unknown>;
    expect(args).toEqual({ messages: wireMessages(after, next.messages), chatId: next.id, model: next.model, options: {} });
    // Where it starts as staged, the host is sent only the rest.
    expect(text.startsWith(fake.staged.at(-1)!)).toBe(rest);
    expect(fake.staged.at(-1)).toBe(`{"messages":${JSON.stringify(wireMessages(before, staged.messages)).slice(0, -1)}`);
  });
});

describe('runTurn', () => {
  it('sends the system prompt first and the options from the settings', async () => {
    const fake = fakeBridge();
    const settings: Record<string, unknown> = { system_prompt: 'Be brief.', temperature: 0.5, num_ctx: 8192 };
    fake.on('get_setting', (a) => settings[a.key as string] ?? null);
    fake.on('chat_send', (args) => {
      fake.send(args.onEvent, { type: 'done', metrics: { eval_count: 0, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 1 } }, 0);
      return null;
    });
    await runTurn(chat, true, new ReplyStream());
    const args = fake.callsOf('chat_send')[0];
    expect(args.chatId).toBe('c1');
    expect(args.messages).toEqual([
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'hello' },
      { role: 'user', content: 'more' },
    ]);
    expect(args.options).toEqual({ temperature: 0.5, num_ctx: 8192, think: true });
    expect(fake.openChannels()).toBe(0);
  });

  it('reports a rejected call verbatim', async () => {
    const fake = fakeBridge();
    fake.on('get_setting', null);
    const reject = 'invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format';
    fake.on('chat_send', () => {
      throw reject;
    });
    const s = new ReplyStream();
    await runTurn(chat, false, s);
    expect(s.error).toBe(reject);
  });
});

describe('reply store', () => {
  const metrics = { eval_count: 2, tokens_per_second: 10, time_to_first_token_ms: 30, total_ms: 200, prompt_tokens: 5 };
  const fresh: Chat = { ...chat, id: 'c2', messages: [] };

  // A chat_send that sends `first`, then waits for the gate before `rest`.
  function setup() {
    const fake = fakeBridge();
    fake.on('get_setting', null);
    fake.on('chat_cancel', null);
    const rows = fakeChats(fake);
    const gate = deferred<ChatEvent[]>();
    let sent = false;
    fake.on('chat_send', async (args) => {
      sent = true;
      fake.send(args.onEvent, { type: 'token', text: 'Hel' });
      for (const e of await gate.promise) fake.send(args.onEvent, e);
      return null;
    });
    const until = async (cond: () => boolean) => {
      for (let i = 0; i < 50 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
      expect(cond()).toBe(true);
    };
    return { fake, rows, gate, until, sent: () => sent };
  }

  it('saves the message on send and merges the reply into the newest stored chat', async () => {
    const { fake, rows, gate, until, sent } = setup();
    const store = new ReplyStore();
    const saved = await store.send(fresh, 'first', false);
    expect(rows.get('c2')?.messages).toEqual([{ role: 'user', content: 'first' }]);
    expect(saved.messages).toHaveLength(1);
    await until(sent);
    expect(store.get('c2')).toBeDefined();
    await expect(store.send(saved, 'again', false)).rejects.toThrow();
    // Another writer adds a message while the reply runs.
    rows.set('c2', { ...rows.get('c2')!, messages: [...rows.get('c2')!.messages, { role: 'user', content: 'from elsewhere' }] });
    gate.resolve([{ type: 'token', text: 'lo' }, { type: 'done', metrics }]);
    await until(() => !store.get('c2'));
    expect(rows.get('c2')?.messages).toEqual([
      { role: 'user', content: 'first' },
      { role: 'user', content: 'from elsewhere' },
      { role: 'assistant', content: 'Hello', metrics },
    ]);
    expect(store.outcome('c2')).toMatchObject({ error: null, failed: false });
    expect(fake.callsOf('chat_send')[0].messages).toEqual([{ role: 'user', content: 'first' }]);
  });

  // The reply's append waits for `held`; `fails` makes it fail instead.
  function holdReplySave(fake: ReturnType<typeof fakeBridge>, rows: Map<string, Chat>, fails = false) {
    const held = deferred<void>();
    fake.on('append_chat_message', async (a) => {
      const message = a.message as ChatMessage;
      if (message.role === 'assistant') {
        await held.promise;
        if (fails) throw 'The disk is full.';
      }
      const c = rows.get(a.id as string);
      if (!c) return null;
      rows.set(c.id, { ...c, messages: [...c.messages, message] });
      return { count: c.messages.length + 1 };
    });
    return held;
  }

  it('shows the ended reply while it is stored, and the stored conversation after', async () => {
    const { fake, rows, gate, until } = setup();
    const held = holdReplySave(fake, rows);
    const store = new ReplyStore();
    await store.send(fresh, 'first', false);
    gate.resolve([{ type: 'token', text: 'lo' }, { type: 'done', metrics }]);
    await until(() => !store.get('c2'));
    const shown = store.outcome('c2')?.chat;
    expect(shown?.messages.map((m) => m.content)).toEqual(['first', 'Hello']);
    expect(rows.get('c2')?.messages).toHaveLength(1);
    const stored = store.stored;
    // Quitting now still stores it.
    const quit = store.saveForQuit();
    held.resolve();
    await quit;
    expect(rows.get('c2')?.messages.map((m) => m.content)).toEqual(['first', 'Hello']);
    expect(store.outcome('c2')?.chat).toBe(shown);
    expect(store.stored).toBe(stored + 1);
  });

  it.each([false, true])('reports a reply that could not be stored, unless a later turn began (%s)', async (later) => {
    const { fake, rows, gate, until } = setup();
    const held = holdReplySave(fake, rows, true);
    const store = new ReplyStore();
    await store.send(fresh, 'first', false);
    gate.resolve([{ type: 'done', metrics }]);
    await until(() => !store.get('c2'));
    if (later) store.clearOutcome('c2');
    held.resolve();
    await store.whenSaved();
    if (later) {
      expect(store.outcome('c2')).toBeUndefined();
      return;
    }
    expect(store.outcome('c2')).toMatchObject({ error: 'The disk is full.', failed: false });
    // The reply stays shown, though only the message is stored.
    expect(store.outcome('c2')?.chat?.messages.map((m) => m.content)).toEqual(['first', 'Hel']);
    expect(rows.get('c2')?.messages.map((m) => m.content)).toEqual(['first']);
  });

  it('asks for the reply with the same request whether it was made ahead or not', async () => {
    const { fake, gate } = setup();
    fake.on('get_setting', (a) => ({ system_prompt: 'Say "hi"\n', temperature: 0.2 })[a.key as string] ?? null);
    gate.resolve([{ type: 'done', metrics }]);
    const store = new ReplyStore();
    const sent = await store.send({ ...fresh, messages: [{ role: 'user', content: 'é "q" \u2028' }] }, 'two', false);
    await store.whenSaved();
    await runTurn(sent, false, new ReplyStream());
    const [ahead, fresh2] = fake.callsOf('chat_send').map(({ onEvent, ...rest }) => rest);
    expect(ahead).toEqual(fresh2);
    expect((ahead.messages as ChatMessage[])[0]).toEqual({ role: 'system', content: 'Say "hi"\n' });
  });

  it('does not bring back a chat deleted while its reply ran', async () => {
    const { rows, gate, until, sent } = setup();
    const store = new ReplyStore();
    await store.send(fresh, 'first', false);
    await until(sent);
    rows.delete('c2');
    gate.resolve([{ type: 'done', metrics }]);
    await until(() => !store.get('c2'));
    expect(rows.has('c2')).toBe(false);
  });

  it('keeps the message and reports a failed reply verbatim', async () => {
    const { rows, gate, until } = setup();
    const store = new ReplyStore();
    await store.send(fresh, 'first', false);
    gate.resolve([{ type: 'error', message: 'No API key saved for OpenAI. Add one in Settings > Cloud providers.' }]);
    await until(() => !store.get('c2'));
    expect(store.outcome('c2')).toMatchObject({ failed: true, error: 'No API key saved for OpenAI. Add one in Settings > Cloud providers.' });
    // "Hel" came before the error: kept as the reply.
    expect(rows.get('c2')?.messages.map((m) => m.content)).toEqual(['first', 'Hel']);
  });

  it('marks a stopped reply and saves a running one with its text at quit, once', async () => {
    const { rows, gate, until, sent } = setup();
    const store = new ReplyStore();
    await store.send(fresh, 'first', false);
    await until(sent);
    await until(() => store.get('c2')?.stream.answer === 'Hel');
    await store.stop('c2');
    gate.resolve([{ type: 'done', metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 9 } }]);
    await until(() => !store.get('c2'));
    expect(store.wasStopped('c2', 1)).toBe(true);

    const { rows: rows2, gate: gate2, until: until2, sent: sent2 } = setup();
    const store2 = new ReplyStore();
    await store2.send({ ...fresh, id: 'c3' }, 'q', false);
    await until2(sent2);
    await until2(() => store2.get('c3')?.stream.answer === 'Hel');
    await store2.saveForQuit();
    const reply = rows2.get('c3')?.messages[1];
    expect(reply?.content).toBe('Hel');
    expect(reply?.metrics).toMatchObject({ eval_count: null, tokens_per_second: null });
    expect(typeof reply?.metrics?.total_ms).toBe('number');
    expect(store2.all()).toEqual([]);
    gate2.resolve([{ type: 'token', text: 'lo' }, { type: 'done', metrics }]);
    await new Promise((r) => setTimeout(r, 0));
    expect(rows2.get('c3')?.messages).toHaveLength(2);
    expect(rows.get('c2')?.messages).toHaveLength(2);
  });
});

// Every write of a chat goes through `appendMessage`, one statement in the
// store: a page that read the chat and saved it whole would write over
// messages stored in between.
it('writes chats only through appendMessage', () => {
  const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.*', '!../test/**'], {
    query: '?raw',
    import: 'default',
    eager: true,
  });
  expect(Object.keys(sources).length).toBeGreaterThan(50);
  const writers = Object.entries(sources)
    .filter(([, text]) => /['"]save_chat['"]/.test(text))
    .map(([path]) => path);
  expect(writers).toEqual(['./replies.ts']);
});
