import { memo, useEffect, useMemo, useRef, type MouseEvent } from 'react';
import { invoke } from '../bridge/bridge';
import { copyText } from '../ui/common';
import { addCopyButtons, cachedMarkdown, codeOf, StreamingMarkdownView } from './render';
import type { ReplyStream } from '../chat/stream';

// Links in rendered output never navigate the app's own page; web and mail
// links go to the system's opener.
export function onMarkdownClick(e: MouseEvent<HTMLElement>): void {
  const copy = (e.target as HTMLElement).closest?.('.code-copy');
  if (copy) {
    const text = codeOf(copy);
    void copyText(text).then(() => {
      copy.textContent = 'Copied';
      setTimeout(() => (copy.textContent = 'Copy'), 1500);
    });
    return;
  }
  const a = (e.target as HTMLElement).closest?.('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href') ?? '';
  if (/^(https?:|mailto:|tel:)/.test(href)) {
    invoke('plugin:opener|open_url', { url: href }).catch(() => {});
  }
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const html = useMemo(() => cachedMarkdown(text), [text]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (ref.current) addCopyButtons(ref.current);
  }, [html]);
  return <div className="md" ref={ref} onClick={onMarkdownClick} dangerouslySetInnerHTML={{ __html: html }} />;
});

// A reply while it streams: answer as block-wise Markdown, thinking as text.
export function StreamingReply({ stream }: { stream: ReplyStream }) {
  const answerRef = useRef<HTMLDivElement>(null);
  const thinkingRef = useRef<HTMLPreElement>(null);
  const detailsRef = useRef<HTMLDetailsElement>(null);
  useEffect(() => {
    const root = answerRef.current!;
    const pre = thinkingRef.current!;
    const view = new StreamingMarkdownView(root);
    const text = pre.appendChild(document.createTextNode(''));
    const detach = stream.attach({
      answer: (t) => view.append(t),
      thinking: (t) => {
        text.appendData(t);
        if (detailsRef.current) detailsRef.current.hidden = false;
      },
      flush: () => view.flush(),
    });
    return () => {
      detach();
      root.replaceChildren();
      pre.replaceChildren();
    };
  }, [stream]);
  return (
    <>
      <details className="thinking" ref={detailsRef} hidden open>
        <summary>Thinking</summary>
        <pre ref={thinkingRef} />
      </details>
      <div className="md" ref={answerRef} onClick={onMarkdownClick} />
    </>
  );
}
