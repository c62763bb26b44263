import { act, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { setTransport } from '../bridge/bridge';
import { FakeBridge } from '../bridge/fake';
import type { Chat, ChatMessage } from '../types';
import './jsdom';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function fakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setTransport(fake);
  return fake;
}

export interface Mounted {
  el: HTMLElement;
  root: Root;
  unmount(): void;
}

export async function mount(ui: ReactElement): Promise<Mounted> {
  const el = document.createElement('div');
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(ui));
  await flush();
  return {
    el,
    root,
    unmount() {
      act(() => root.unmount());
      el.remove();
    },
  };
}

// Lets pending promises and the updates they cause settle.
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

// Waits inside act until the check holds, as for a page loading on first use.
export async function until(check: () => boolean, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('the condition did not hold in time');
    await act(async () => await new Promise((r) => setTimeout(r, 5)));
  }
}

export async function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
  await flush();
}

export async function type(el: Element | null, value: string): Promise<void> {
  const input = el as HTMLInputElement | HTMLTextAreaElement;
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, 'value')!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function button(root: HTMLElement, label: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
}

// A promise whose settling the test controls.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The chats table behind get_chat, save_chat, append_chat_message and list_chats.
export function fakeChats(fake: FakeBridge, initial: Chat[] = []): Map<string, Chat> {
  const rows = new Map<string, Chat>(initial.map((c) => [c.id, c]));
  fake.on('get_chat', (a) => structuredClone(rows.get(a.id as string) ?? null));
  fake.on('save_chat', (a) => {
    const c = structuredClone(a.chat as Chat);
    const old = rows.get(c.id);
    rows.set(c.id, old ? { ...c, created_at: old.created_at } : c);
    return null;
  });
  fake.on('append_chat_message', (a) => {
    const c = rows.get(a.id as string);
    if (!c) return null;
    const next = { ...c, model: (a.model as string | null) ?? c.model, messages: [...c.messages, structuredClone(a.message as ChatMessage)], updated_at: a.updatedAt as string };
    rows.set(c.id, next);
    return { count: next.messages.length };
  });
  fake.on('list_chats', () =>
    [...rows.values()]
      .sort((a, b) => (a.updated_at < b.updated_at ? 1 : -1))
      .map((c) => ({ id: c.id, title: c.title, model: c.model, message_count: c.messages.length, updated_at: c.updated_at })),
  );
  return rows;
}
