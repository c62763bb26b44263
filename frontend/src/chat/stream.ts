// Assembles one streamed reply from its chat events and hands the new text to
// attached views once per animation frame.
import type { ChatEvent, ChatMetrics } from '../types';

export type Schedule = (cb: () => void) => () => void;

export const frameSchedule: Schedule = (cb) => {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => cb());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(cb, 16);
  return () => clearTimeout(id);
};

export interface ReplyView {
  answer(text: string): void;
  thinking(text: string): void;
  // Called once per frame after the new text was handed over.
  flush(): void;
}

export type ReplyState = 'streaming' | 'done' | 'error';

const OPEN_TAG = '<think>';
const CLOSE_TAG = '</think>';

// Routes answer text inside <think>...</think> to thinking, across chunk
// boundaries: a chunk's tail that may begin a tag is held back until the
// next chunk (or the end) decides it.
export class ThinkSplitter {
  private inside = false;
  private held = '';

  push(chunk: string, end = false): { thinking: string; answer: string } {
    let text = this.held + chunk;
    this.held = '';
    let thinking = '';
    let answer = '';
    for (;;) {
      const tag = this.inside ? CLOSE_TAG : OPEN_TAG;
      const at = text.indexOf(tag);
      if (at === -1) break;
      if (this.inside) thinking += text.slice(0, at);
      else answer += text.slice(0, at);
      text = text.slice(at + tag.length);
      this.inside = !this.inside;
      // The answer after a closing tag starts on its own.
      if (!this.inside) text = text.replace(/^\s+/, '');
    }
    const tag = this.inside ? CLOSE_TAG : OPEN_TAG;
    if (!end) {
      for (let n = Math.min(tag.length - 1, text.length); n > 0; n--) {
        if (tag.startsWith(text.slice(text.length - n))) {
          this.held = text.slice(text.length - n);
          text = text.slice(0, text.length - n);
          break;
        }
      }
    }
    if (this.inside) thinking += text;
    else answer += text;
    return { thinking, answer };
  }
}

// A stored reply's text split into its <think> parts and its answer.
export function splitThink(content: string): { thinking: string; answer: string } {
  return new ThinkSplitter().push(content, true);
}

export class ReplyStream {
  state: ReplyState = 'streaming';
  metrics: ChatMetrics | null = null;
  error: string | null = null;
  private answerParts: string[] = [];
  private thinkingParts: string[] = [];
  private pendingAnswer: string[] = [];
  private pendingThinking: string[] = [];
  private views = new Set<ReplyView>();
  private cancelFrame: (() => void) | null = null;
  private endListeners = new Set<() => void>();
  private thinkingSeen = false;
  private splitter = new ThinkSplitter();

  constructor(private schedule: Schedule = frameSchedule) {}

  handle(ev: ChatEvent): void {
    if (this.state !== 'streaming') return;
    switch (ev.type) {
      case 'token':
        this.answerParts.push(ev.text);
        this.pendingAnswer.push(ev.text);
        this.request();
        break;
      case 'thinking':
        this.thinkingSeen = true;
        this.thinkingParts.push(ev.text);
        this.pendingThinking.push(ev.text);
        this.request();
        break;
      case 'done':
        this.metrics = ev.metrics;
        this.finish('done');
        break;
      case 'error':
        this.error = ev.message;
        this.finish('error');
        break;
    }
  }

  // Ends a stream whose command failed before any final event.
  fail(message: string): void {
    if (this.state !== 'streaming') return;
    this.error = message;
    this.finish('error');
  }

  get answer(): string {
    if (this.answerParts.length > 1) this.answerParts = [this.answerParts.join('')];
    return this.answerParts[0] ?? '';
  }

  get thinking(): string {
    if (this.thinkingParts.length > 1) this.thinkingParts = [this.thinkingParts.join('')];
    return this.thinkingParts[0] ?? '';
  }

  get hasThinking(): boolean {
    return this.thinkingSeen;
  }

  // The answer without its <think> parts, and all the thinking.
  get parts(): { thinking: string; answer: string } {
    const { thinking, answer } = splitThink(this.answer);
    return { thinking: this.thinking + thinking, answer };
  }

  attach(view: ReplyView): () => void {
    this.flushPending();
    const { thinking, answer } = splitThink(this.answer);
    const t = this.thinking + thinking;
    if (t) view.thinking(t);
    if (answer) view.answer(answer);
    view.flush();
    this.views.add(view);
    return () => this.views.delete(view);
  }

  onEnd(cb: () => void): () => void {
    if (this.state !== 'streaming') {
      cb();
      return () => {};
    }
    this.endListeners.add(cb);
    return () => this.endListeners.delete(cb);
  }

  private finish(state: ReplyState): void {
    this.flushPending();
    this.state = state;
    for (const cb of [...this.endListeners]) cb();
    this.endListeners.clear();
  }

  private request(): void {
    if (this.cancelFrame) return;
    this.cancelFrame = this.schedule(() => {
      this.cancelFrame = null;
      this.flushPending();
    });
  }

  private flushPending(): void {
    if (this.cancelFrame) {
      this.cancelFrame();
      this.cancelFrame = null;
    }
    if (!this.pendingAnswer.length && !this.pendingThinking.length) return;
    const split = this.splitter.push(this.pendingAnswer.join(''), this.state !== 'streaming');
    if (split.thinking) this.thinkingSeen = true;
    const a = split.answer;
    const t = this.pendingThinking.join('') + split.thinking;
    this.pendingAnswer = [];
    this.pendingThinking = [];
    for (const v of this.views) {
      if (t) v.thinking(t);
      if (a) v.answer(a);
      v.flush();
    }
  }
}
