// The replies in progress, for the whole application: a reply outlives the
// page that started it, can be stopped from anywhere, and is merged into the
// newest stored conversation when it ends, never written over messages that
// were added meanwhile.
import { useSyncExternalStore } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import type { Chat, ChatMessage, ChatMetrics } from '../types';
import { nowText } from './logic';
import { ReplyStream } from './stream';
import { prepareTurn, runTurn, turnSettings, type TurnRequest } from './turn';

export interface Running {
  chatId: string;
  chat: Chat; // the conversation the reply answers
  title: string;
  stream: ReplyStream;
  startedAt: number;
  stopped: boolean;
}

// What the page shows of a chat's last turn once it has ended.
export interface Outcome {
  chat: Chat | null; // the conversation as stored after the merge, when it was
  error: string | null; // the reply's error, or the save's
  failed: boolean; // the reply failed: the page offers Retry
}

// `chat` with `msg` at its end (and `model` as its model, when given): the
// conversation an append stores.
export function withMessage(chat: Chat, msg: ChatMessage, model?: string): Chat {
  return { ...chat, model: model ?? chat.model, messages: [...chat.messages, msg], updated_at: nowText() };
}

// Appends `msg` to the stored conversation of `chat` (with `model` as its
// model, when given) and answers the conversation as stored: `next`, the
// conversation the caller expects, when nothing was added meanwhile. Only the
// message crosses to the store, so the cost does not grow with the chat. A
// chat that is not stored is created from `chat` when `create` says so;
// otherwise (it was deleted meanwhile) nothing is saved and the answer is null.
export async function appendMessage(
  chat: Chat,
  msg: ChatMessage,
  opts: { model?: string; create?: boolean } = {},
  next: Chat = withMessage(chat, msg, opts.model),
): Promise<Chat | null> {
  const stored = await invoke<{ count: number } | null>('append_chat_message', {
    id: chat.id,
    model: opts.model ?? null,
    message: msg,
    updatedAt: next.updated_at,
  });
  if (stored === null) {
    if (!opts.create) return null;
    await invoke<null>('save_chat', { chat: next });
    return next;
  }
  if (stored.count === next.messages.length) return next;
  // Messages were added elsewhere meanwhile: the conversation as stored.
  return (await invoke<Chat | null>('get_chat', { id: chat.id })) ?? next;
}

// A reply's message; a stopped reply without metrics of its own gets the
// measurements a stop gives: only the time so far.
export function replyMessage(content: string, metrics: ChatMetrics | null, elapsedMs?: number): ChatMessage {
  const msg: ChatMessage = { role: 'assistant', content };
  if (metrics) msg.metrics = metrics;
  else if (elapsedMs !== undefined)
    msg.metrics = { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: Math.round(elapsedMs) };
  return msg;
}

export const NOT_SAVED = 'This chat could not be saved, so the message was not sent.';

type Listener = () => void;

export class ReplyStore {
  private running = new Map<string, Running>();
  private outcomes = new Map<string, Outcome>();
  // Thinking and stop marks of this session's replies, by "chatId:index".
  private thoughts = new Map<string, string>();
  private stops = new Set<string>();
  private listeners = new Set<Listener>();
  private version = 0;
  private saves = new Set<Promise<void>>();
  // Replies stored since the start: the chat list reloads when it grows.
  stored = 0;

  subscribe = (cb: Listener): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const cb of [...this.listeners]) cb();
  }

  get(chatId: string | null | undefined): Running | undefined {
    return chatId ? this.running.get(chatId) : undefined;
  }

  all(): Running[] {
    return [...this.running.values()];
  }

  outcome(chatId: string | null | undefined): Outcome | undefined {
    return chatId ? this.outcomes.get(chatId) : undefined;
  }

  clearOutcome(chatId: string): void {
    if (this.outcomes.delete(chatId)) this.changed();
  }

  thinking(chatId: string, index: number): string | undefined {
    return this.thoughts.get(`${chatId}:${index}`);
  }

  wasStopped(chatId: string, index: number): boolean {
    return this.stops.has(`${chatId}:${index}`);
  }

  // Saves the user's message into the newest stored conversation, then
  // streams the reply. Rejects (and sends nothing) when the message cannot be
  // saved. The reply's request is made ready while the message is saved.
  async send(chat: Chat, text: string, think: boolean): Promise<Chat> {
    if (this.running.has(chat.id)) throw new Error('A reply is still running in this chat.');
    const msg: ChatMessage = { role: 'user', content: text };
    const next = withMessage(chat, msg, chat.model);
    // Settings first, so that they are in before the message is stored; the
    // messages are serialised while it is.
    const settings = turnSettings();
    const saved = appendMessage(chat, msg, { model: chat.model, create: true }, next);
    const request = prepareTurn(next, think, settings);
    let withUser: Chat;
    try {
      withUser = (await saved)!;
    } catch {
      throw new Error(NOT_SAVED);
    }
    this.start(withUser, think, withUser === next ? request : undefined);
    return withUser;
  }

  // Streams a reply to `chat` as stored (its last message is the user's).
  start(chat: Chat, think: boolean, request?: Promise<TurnRequest>): void {
    const r: Running = { chatId: chat.id, chat, title: chat.title, stream: new ReplyStream(), startedAt: Date.now(), stopped: false };
    this.running.set(chat.id, r);
    this.outcomes.delete(chat.id);
    // Asked for before the views draw the running reply.
    void runTurn(chat, think, r.stream, request).then(() => this.finish(chat, r));
    this.changed();
  }

  stop(chatId: string): Promise<void> {
    const r = this.running.get(chatId);
    if (r) r.stopped = true;
    return invoke<null>('chat_cancel', { chatId }).then(() => undefined);
  }

  // The reply is shown as it will be stored as soon as it ends, and stored
  // meanwhile: the conversation as stored replaces it when it differs.
  private finish(chat: Chat, r: Running): void {
    if (this.running.get(chat.id) !== r) return; // saved already, at quit
    const s = r.stream;
    const outcome: Outcome = { chat: null, error: s.state === 'error' ? s.error : null, failed: s.state === 'error' };
    this.running.delete(chat.id);
    if (s.state !== 'done' && !s.answer) {
      this.outcomes.set(chat.id, outcome);
      this.changed();
      return;
    }
    const reply = replyMessage(s.answer, s.metrics, Date.now() - r.startedAt);
    const shown = withMessage(chat, reply);
    this.mark(shown, r);
    this.outcomes.set(chat.id, { ...outcome, chat: shown });
    this.changed();
    this.saving(
      appendMessage(chat, reply, {}, shown).then(
        (saved) => {
          if (saved === shown) return;
          if (saved) this.mark(saved, r);
          // Deleted meanwhile: what was shown stays, and nothing is stored.
          this.settle(chat.id, shown, { ...outcome, chat: saved ?? shown });
        },
        // Kept on screen, with the save's sentence.
        (e) => this.settle(chat.id, shown, { ...outcome, chat: shown, error: outcome.error ?? errorText(e) }),
      ),
    );
  }

  // The outcome of a save that ended, unless a later turn has cleared or
  // replaced it: that turn reads the conversation as stored.
  private settle(chatId: string, shown: Chat, outcome: Outcome): void {
    if (this.outcomes.get(chatId)?.chat !== shown) return;
    this.outcomes.set(chatId, outcome);
    this.changed();
  }

  private saving(p: Promise<void>): void {
    this.saves.add(p);
    void p.finally(() => {
      this.saves.delete(p);
      this.stored++;
      this.changed();
    });
  }

  // Resolves once every reply that has ended is stored (or has failed to be).
  async whenSaved(): Promise<void> {
    while (this.saves.size) await Promise.all([...this.saves]);
  }

  private mark(saved: Chat, r: Running): void {
    const key = `${saved.id}:${saved.messages.length - 1}`;
    if (r.stream.hasThinking) this.thoughts.set(key, r.stream.thinking);
    if (r.stopped) this.stops.add(key);
  }

  // Before the program quits: every running reply is saved as a stopped reply
  // is, with its text so far.
  async saveForQuit(): Promise<void> {
    const all = [...this.running.values()];
    this.running.clear();
    await Promise.all(
      all.map(async (r) => {
        if (!r.stream.answer) return;
        await appendMessage(r.chat, replyMessage(r.stream.answer, null, Date.now() - r.startedAt)).catch(() => {});
      }),
    );
    await this.whenSaved();
    this.changed();
  }
}

export const replies = new ReplyStore();

// The desktop host calls this before it ends the event loop.
(globalThis as { __CORVANTHIS_BEFORE_QUIT__?: () => Promise<void> }).__CORVANTHIS_BEFORE_QUIT__ = () => replies.saveForQuit();

// Re-renders the caller whenever a reply starts, ends or is stopped.
export function useReplies(): ReplyStore {
  useSyncExternalStore(replies.subscribe, replies.getVersion, replies.getVersion);
  return replies;
}
