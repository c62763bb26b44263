import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Markdown, StreamingReply } from '../markdown/lazy';
import type { ChatMessage, ChatMetrics } from '../types';
import { CopyButton } from '../ui/common';
import { metricsLine } from './logic';
import type { ReplyStream } from './stream';
import { splitThink } from './stream';

// A reply that ended because the user stopped it.
function StoppedMark() {
  return (
    <span className="badge badge-warn" data-testid="chat-stopped">
      stopped
    </span>
  );
}

interface RowProps {
  m: ChatMessage;
  thinking?: string;
  stopped: boolean;
}

function MessageView({ m, thinking: extra, stopped }: RowProps) {
  const parts = useMemo(() => (m.role === 'assistant' ? splitThink(m.content) : null), [m.role, m.content]);
  if (!parts) {
    return (
      <div className={`msg msg-${m.role}`}>
        <div className="plain">{m.content}</div>
        <div className="msg-tools">
          <CopyButton text={m.content} label="Copy message" />
        </div>
      </div>
    );
  }
  const thinking = [extra, parts.thinking].filter(Boolean).join('\n');
  return (
    <div className="msg msg-assistant">
      {thinking ? (
        <details className="thinking">
          <summary>Thinking</summary>
          <pre>{thinking}</pre>
        </details>
      ) : null}
      <Markdown text={parts.answer} />
      <div className="msg-tools">
        {stopped ? <StoppedMark /> : null}
        {m.metrics ? (
          <span className="muted small" data-testid="chat-metrics">
            {metricsLine(m.metrics)}
          </span>
        ) : null}
        <CopyButton text={parts.answer} label="Copy message" />
      </div>
    </div>
  );
}

function sameMetrics(a: ChatMetrics | undefined, b: ChatMetrics | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const ka = Object.keys(a) as (keyof ChatMetrics)[];
  return ka.length === Object.keys(b).length && ka.every((k) => a[k] === b[k]);
}

// A stored message renders again only when what it shows changed: a chat read
// again from the store gives new objects for the same messages.
const MessageRow = memo(
  MessageView,
  (a, b) =>
    a.stopped === b.stopped &&
    a.thinking === b.thinking &&
    a.m.role === b.m.role &&
    a.m.content === b.m.content &&
    sameMetrics(a.m.metrics, b.m.metrics),
);

// Measured heights by chat and message index, kept while the page is away,
// with the text and width they were measured at: a row measured at another
// width or for another text is an estimate until it is measured again. The
// chats least recently shown go first once more rows than HEIGHTS_KEPT are
// kept.
interface Measured {
  content: string;
  width: number;
  height: number;
}
const heights = new Map<string, (Measured | undefined)[]>();
let heightsKept = 0;
const HEIGHTS_KEPT = 20_000;

export function forgetHeights(): void {
  heights.clear();
  heightsKept = 0;
}

// The heights of one chat's rows, as the chat shown last.
function heightsOf(chatId: string): (Measured | undefined)[] {
  let rows = heights.get(chatId);
  if (rows) heights.delete(chatId);
  else rows = [];
  heights.set(chatId, rows);
  return rows;
}

function keep(rows: (Measured | undefined)[], index: number, m: Measured): void {
  if (!rows[index]) heightsKept++;
  rows[index] = m;
  for (const [id, other] of heights) {
    if (heightsKept <= HEIGHTS_KEPT || other === rows) break;
    heights.delete(id);
    heightsKept -= other.filter(Boolean).length;
  }
}

// A first guess of a message's height from its length, until it is measured;
// kept per message and width, since every render of the list adds them up.
const guesses = new WeakMap<ChatMessage, { width: number; height: number }>();
export function estimateHeight(m: ChatMessage, width: number): number {
  const kept = guesses.get(m);
  if (kept && kept.width === width) return kept.height;
  const perLine = Math.max(20, Math.floor((width > 0 ? Math.min(width, 860) : 700) / 8));
  let lines = 0;
  for (let at = 0; at <= m.content.length && lines < 4000; ) {
    let end = m.content.indexOf('\n', at);
    if (end === -1) end = m.content.length;
    lines += Math.max(1, Math.ceil((end - at) / perLine));
    at = end + 1;
  }
  const height = 62 + 21 * Math.min(lines, 4000);
  guesses.set(m, { width, height });
  return height;
}

// Rows mounted beyond the view on each side, in pixels.
export const OVERSCAN = 800;
// The view's height while the page is not laid out yet.
const UNLAID_VIEW = 800;

interface Props {
  chatId: string | null;
  messages: readonly ChatMessage[];
  thinking(index: number): string | undefined;
  stopped(index: number): boolean;
  streaming: ReplyStream | null;
  // A new value scrolls to the newest message.
  bottomKey: unknown;
  // Shown above the messages (the notes of an empty chat).
  children?: ReactNode;
}

// The conversation: only the rows near the view are mounted; the others are
// kept as space of their measured (or estimated) height, so the scroll bar,
// scrolling and the jump to the newest message behave as with every row
// there. A streaming reply is the last row and updates itself.
export function MessageList(props: Props) {
  const { chatId, messages, streaming, bottomKey } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const rows = useRef(new Map<number, HTMLElement>());
  const [width, setWidth] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [measured, setMeasured] = useState(0);
  // At the newest message, where the view stays while rows are measured.
  const pinned = useRef(true);

  const known = useMemo(() => heightsOf(chatId ?? ''), [chatId]);

  const tops = useMemo(() => {
    const out = new Float64Array(messages.length + 1);
    for (let i = 0; i < messages.length; i++) {
      const h = known[i];
      const m = messages[i];
      out[i + 1] = out[i] + (h && h.content === m.content ? h.height : estimateHeight(m, width));
    }
    return out;
    // `measured` counts the heights learnt, which change the offsets.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, known, width, measured]);
  const total = tops[messages.length];

  // The rows to mount: those within the view and the overscan around it; at
  // the newest message while pinned.
  const viewHeight = view.height > 0 ? view.height : UNLAID_VIEW;
  const viewTop = pinned.current ? Math.max(0, total - viewHeight) : view.top;
  let start = upperBound(tops, viewTop - OVERSCAN) - 1;
  start = Math.max(0, Math.min(start, messages.length));
  let end = upperBound(tops, viewTop + viewHeight + OVERSCAN);
  end = Math.max(start, Math.min(end, messages.length));

  // Where the list's top is in the view, and the view's size.
  const look = useCallback(() => {
    const s = scroller.current;
    const l = list.current;
    if (!s || !l) return;
    const top = s.scrollTop - l.offsetTop;
    setView((v) => (v.top === top && v.height === s.clientHeight ? v : { top, height: s.clientHeight }));
  }, []);

  // Learns the heights of the mounted rows; a row above the view that grew or
  // shrank moves the view by as much, so what is shown stays in place.
  const measure = useCallback(() => {
    const s = scroller.current;
    let learnt = 0;
    let shift = 0;
    const firstShown = upperBound(tops, view.top) - 1;
    for (const [i, el] of rows.current) {
      const m = messages[i];
      if (!m) continue;
      const h = el.offsetHeight;
      if (h <= 0) continue;
      const was = known[i];
      const before = was && was.content === m.content ? was.height : estimateHeight(m, width);
      if (was && was.content === m.content && was.width === width && was.height === h) continue;
      keep(known, i, { content: m.content, width, height: h });
      learnt++;
      if (i < firstShown) shift += h - before;
    }
    if (!learnt) return;
    if (s && !pinned.current && shift) {
      s.scrollTop += shift;
      look();
    }
    setMeasured((n) => n + 1);
  }, [messages, known, tops, view.top, width, look]);

  useLayoutEffect(() => {
    measure();
    const s = scroller.current;
    if (s && pinned.current) s.scrollTop = s.scrollHeight;
  });

  // The newest message comes into view when the chat or its reply changes.
  useLayoutEffect(() => {
    pinned.current = true;
    const s = scroller.current;
    if (s) s.scrollTop = s.scrollHeight;
    look();
  }, [bottomKey, look]);

  // Measurements come from the latest render's offsets.
  const measureRef = useRef(measure);
  measureRef.current = measure;

  // The view follows the newest message while it is at the bottom; a scroll
  // anywhere else, by the user or a script, lets it stay where it was put.
  useEffect(() => {
    const s = scroller.current;
    if (!s) return;
    const onScroll = () => {
      pinned.current = s.scrollHeight - s.clientHeight - s.scrollTop <= 2;
      look();
    };
    s.addEventListener('scroll', onScroll, { passive: true });
    const sizes = new ResizeObserver(() => {
      setWidth(list.current?.clientWidth ?? 0);
      look();
      measureRef.current();
    });
    sizes.observe(s);
    return () => {
      s.removeEventListener('scroll', onScroll);
      sizes.disconnect();
    };
  }, [look]);

  // A mounted row whose content changes size (a thinking block opened, an
  // image loaded) is measured again.
  const resized = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    const o = new ResizeObserver(() => measureRef.current());
    resized.current = o;
    for (const el of rows.current.values()) o.observe(el);
    return () => o.disconnect();
  }, []);

  // One ref callback per row index, so a render does not detach and attach
  // every mounted row.
  const refs = useRef(new Map<number, (el: HTMLElement | null) => void>());
  const rowRef = (i: number) => {
    let f = refs.current.get(i);
    if (!f) {
      f = (el) => {
        const was = rows.current.get(i);
        if (was && was !== el) resized.current?.unobserve(was);
        if (el) {
          rows.current.set(i, el);
          resized.current?.observe(el);
        } else rows.current.delete(i);
      };
      refs.current.set(i, f);
    }
    return f;
  };

  const shown: ReactNode[] = [];
  for (let i = start; i < end; i++)
    shown.push(
      <div key={i} className="msg-row" data-index={i} ref={rowRef(i)}>
        <MessageRow m={messages[i]} thinking={props.thinking(i)} stopped={props.stopped(i)} />
      </div>,
    );

  return (
    <div className="messages" aria-live="polite" data-testid="chat-messages" ref={scroller}>
      {props.children}
      {/* Rows mounted by scrolling are not news: only the streaming reply
          below is announced. */}
      <div className="msg-window" ref={list} aria-live="off" data-chat={chatId ?? undefined} data-rows={messages.length}>
        <div className="msg-space" style={{ height: tops[start] }} />
        {shown}
        <div className="msg-space" style={{ height: total - tops[end] }} />
      </div>
      {streaming ? (
        <div className="msg msg-assistant" data-testid="chat-streaming">
          <StreamingReply stream={streaming} />
        </div>
      ) : null}
    </div>
  );
}

// The first index whose value is greater than `v`, in the ascending `a`.
function upperBound(a: Float64Array, v: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] <= v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
