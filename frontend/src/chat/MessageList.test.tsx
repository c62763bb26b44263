import { act } from 'react';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Chat, ChatMessage } from '../types';
import { deferred, fakeBridge, fakeChats, flush, mount, type, until, type Mounted } from '../test/harness';
import { ChatPage, resetChatSession } from './ChatPage';
import { forgetHeights } from './MessageList';
import { loadMarkdown } from '../markdown/lazy';

// The renderer as the window holds it once idle after the first paint.
beforeAll(() => loadMarkdown());

// Counts the renders of stored replies: each renders its metrics line once.
const renders = vi.hoisted(() => ({ n: 0 }));
vi.mock('./logic', async (original) => {
  const mod = await original<typeof import('./logic')>();
  return { ...mod, metricsLine: (m: Parameters<typeof mod.metricsLine>[0]) => (renders.n++, mod.metricsLine(m)) };
});

// A laid-out page for jsdom: the view is 500 px high; a row is as high as its
// message says ("h=NNN"), and space is as high as its style.
const VIEW = 500;
const real = {
  offsetHeight: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!,
  clientHeight: Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight')!,
  clientWidth: Object.getOwnPropertyDescriptor(Element.prototype, 'clientWidth')!,
  scrollHeight: Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight')!,
  scrollTop: Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop')!,
};
const tops = new WeakMap<Element, number>();

function heightOf(el: HTMLElement): number {
  if (el.classList.contains('msg-space')) return parseFloat(el.style.height) || 0;
  if (el.classList.contains('msg-row')) return Number(/h=(\d+)/.exec(el.textContent ?? '')?.[1] ?? 40);
  if (el.classList.contains('msg-window')) return [...el.children].reduce((s, c) => s + heightOf(c as HTMLElement), 0);
  if (el.dataset.testid === 'chat-streaming') return 60;
  return 0;
}

beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', { configurable: true, get() { return heightOf(this); } });
  Object.defineProperty(Element.prototype, 'clientHeight', {
    configurable: true,
    get() { return this.classList.contains('messages') ? VIEW : 0; },
  });
  Object.defineProperty(Element.prototype, 'clientWidth', { configurable: true, get() { return 700; } });
  Object.defineProperty(Element.prototype, 'scrollHeight', {
    configurable: true,
    get() { return [...this.children].reduce((s: number, c: Element) => s + heightOf(c as HTMLElement), 0); },
  });
  Object.defineProperty(Element.prototype, 'scrollTop', {
    configurable: true,
    get() { return tops.get(this) ?? 0; },
    set(v: number) { tops.set(this, Math.max(0, Math.min(v, this.scrollHeight - this.clientHeight))); },
  });
});
afterAll(() => {
  for (const [name, d] of Object.entries(real)) Object.defineProperty(name === 'offsetHeight' ? HTMLElement.prototype : Element.prototype, name, d);
});

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  resetChatSession();
  forgetHeights();
});

const metrics = { eval_count: 3, tokens_per_second: 10, time_to_first_token_ms: 5, total_ms: 50 };

// Messages of heights 50-110 px, told in their text.
function longChat(n: number, id = 'long'): Chat {
  const messages: ChatMessage[] = [];
  for (let i = 0; i < n; i++) {
    const h = 50 + (i % 7) * 10;
    messages.push(i % 2 ? { role: 'assistant', content: `reply ${i} h=${h}`, metrics } : { role: 'user', content: `question ${i} h=${h}` });
  }
  return { id, title: 'Long', model: 'qwen3:8b', messages, created_at: 't0', updated_at: 't0' };
}
const heightAt = (i: number) => 50 + (i % 7) * 10;
const sum = (from: number, to: number) => {
  let s = 0;
  for (let i = from; i < to; i++) s += heightAt(i);
  return s;
};

function setup(chat: Chat) {
  const fake = fakeBridge();
  const rows = fakeChats(fake, [chat]);
  fake.on('list_all_models', []);
  fake.on('ziruvevir_pick', null);
  fake.on('get_setting', null);
  fake.on('chat_cancel', null);
  return { fake, rows };
}

const mounted = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('.msg-row')].map((r) => Number(r.dataset.index));
const spaces = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('.msg-space')].map((s) => parseFloat(s.style.height));
// Where message `i` (mounted) starts in the scrolled content.
const top = (el: HTMLElement, i: number) => spaces(el)[0] + sum(mounted(el)[0], i);
const scroller = (el: HTMLElement) => el.querySelector<HTMLElement>('[data-testid=chat-messages]')!;

// Scrolls from the top to the bottom, by less than the rows mounted at once.
async function walk(el: HTMLElement) {
  await scrollTo(el, 0);
  const s = scroller(el);
  while (s.scrollTop < s.scrollHeight - VIEW)
    await act(async () => {
      s.scrollTop += 1500;
      s.dispatchEvent(new Event('scroll'));
    });
  await flush();
}

async function scrollTo(el: HTMLElement, top: number) {
  const s = scroller(el);
  await act(async () => {
    s.scrollTop = top;
    s.dispatchEvent(new Event('scroll'));
  });
  await flush();
}

describe('the windowed conversation', () => {
  it('mounts only the rows near the view, with the others kept as space of their heights', async () => {
    setup(longChat(1000));
    m = await mount(<ChatPage chatId="long" />);
    const s = scroller(m.el);
    // Opened at the newest message.
    const at = mounted(m.el);
    expect(at.at(-1)).toBe(999);
    expect(at.length).toBeLessThan(60);
    expect(spaces(m.el)[1]).toBe(0);
    expect(s.scrollTop).toBe(s.scrollHeight - VIEW);

    // Scrolled to the top: the first rows, the rest as space.
    await scrollTo(m.el, 0);
    const first = mounted(m.el);
    expect(first[0]).toBe(0);
    expect(first.length).toBeLessThan(60);
    expect(spaces(m.el)[0]).toBe(0);

    // The middle: the rows around it, the rest as space on both sides.
    await scrollTo(m.el, 40000);
    const rows = mounted(m.el);
    expect(rows[0]).toBeGreaterThan(100);
    expect(rows.at(-1)).toBeLessThan(900);
    expect(rows.length).toBeLessThan(60);
    expect(spaces(m.el)[0]).toBeGreaterThan(0);
    expect(spaces(m.el)[1]).toBeGreaterThan(0);
    // Rows mounted above the view were guessed a little off: the view moved
    // by their error, no more.
    expect(Math.abs(s.scrollTop - 40000)).toBeLessThan(300);
  });

  it('keeps what is shown in place when rows above the view turn out taller than guessed', async () => {
    // Long texts are guessed far taller than their stated height.
    const chat = longChat(400, 'anchored');
    chat.messages = chat.messages.map((x, i) => ({ ...x, content: `${x.content} ${'word '.repeat(i % 3 ? 0 : 200)}` }));
    setup(chat);
    m = await mount(<ChatPage chatId="anchored" />);
    await scrollTo(m.el, 20000);
    // Scrolled up in steps, each newly mounted row above the view is measured
    // and the view moves by its error: the message at the view's top stays
    // exactly 400 px further down each time.
    for (let step = 0; step < 6; step++) {
      const before = scroller(m.el).scrollTop;
      const anchor = mounted(m.el).find((i) => top(m!.el, i + 1) > before)!;
      const offset = top(m.el, anchor) - before;
      await scrollTo(m.el, before - 400);
      expect(mounted(m.el)).toContain(anchor);
      expect(top(m.el, anchor) - scroller(m.el).scrollTop).toBe(offset + 400);
    }
  });

  it('keeps measured heights, exact once each row was in view, when the chat is opened again', async () => {
    setup(longChat(240, 'walked'));
    m = await mount(<ChatPage chatId="walked" />);
    await walk(m.el);
    const total = sum(0, 240);
    const s = scroller(m.el);
    expect(s.scrollHeight).toBe(total);
    await scrollTo(m.el, sum(0, 120));
    const rows = mounted(m.el);
    expect(rows[0]).toBeLessThan(120);
    expect(spaces(m.el)).toEqual([sum(0, rows[0]), total - sum(0, rows.at(-1)! + 1)]);
    expect(s.scrollTop).toBe(sum(0, 120));
    m.unmount();
    m = await mount(<ChatPage chatId="walked" />);
    // Nothing is a guess now: the space above is exact at once.
    expect(scroller(m.el).scrollHeight).toBe(total);
    expect(spaces(m.el)[0]).toBe(sum(0, mounted(m.el)[0]));
  }, 20000);

  it('renders no stored message on a keystroke or a streamed token, and one new row when the reply ends', async () => {
    const { fake, rows } = setup(longChat(1000, 'typed'));
    const gate = deferred<null>();
    let channel: unknown;
    fake.on('chat_send', async (a) => {
      channel = a.onEvent;
      await gate.promise;
      fake.send(a.onEvent, { type: 'done', metrics });
      return null;
    });
    m = await mount(<ChatPage chatId="typed" />);
    await flush();
    const before = renders.n;
    expect(before).toBeGreaterThan(0);
    const input = m.el.querySelector('textarea');
    for (const text of ['H', 'He', 'Hel', 'Hell', 'Hello']) await type(input, text);
    expect(renders.n).toBe(before);

    await act(async () => input!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(m.el.querySelector('textarea')?.value).toBe('');
    const started = renders.n;
    const streaming = m.el.querySelector('[data-testid=chat-streaming]')!;
    for (const t of ['Hi', ' there', ', friend.']) await act(async () => fake.send(channel as string, { type: 'token', text: t }));
    await until(() => !!streaming.textContent?.includes('Hi there, friend.'));
    expect(renders.n).toBe(started);

    gate.resolve(null);
    await flush();
    expect(rows.get('typed')!.messages).toHaveLength(1002);
    expect(renders.n - started).toBe(1);
    // The new reply is in view: the view went to the newest message.
    const s = scroller(m.el);
    expect(mounted(m.el).at(-1)).toBe(1001);
    expect(s.scrollTop).toBe(s.scrollHeight - VIEW);
  });

  it('stays where the user scrolled while rows are measured, and goes to a new message', async () => {
    const { fake } = setup(longChat(300, 'scrolled'));
    fake.on('chat_send', async (a) => {
      fake.send(a.onEvent, { type: 'token', text: 'answer h=70' });
      fake.send(a.onEvent, { type: 'done', metrics });
      return null;
    });
    m = await mount(<ChatPage chatId="scrolled" />);
    await scrollTo(m.el, 1000);
    // Rows measured and the page rendered again: the view stays up there.
    await type(m.el.querySelector('textarea'), 'nex');
    await act(async () => m!.el.querySelector('[data-testid=chat-open]')!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    await flush();
    expect(scroller(m.el).scrollTop).toBeLessThan(1500);
    await type(m.el.querySelector('textarea'), 'next');
    await act(async () => m!.el.querySelector<HTMLButtonElement>('[data-testid=chat-send]')!.click());
    await flush();
    const s = scroller(m.el);
    expect(mounted(m.el).at(-1)).toBe(301);
    expect(s.scrollTop).toBe(s.scrollHeight - VIEW);
  });
});
