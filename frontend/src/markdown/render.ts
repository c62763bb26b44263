// Markdown to sanitised HTML. Model output never reaches the page unsanitised.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const marked = new Marked({ gfm: true, breaks: false, async: false });

// Forms and inline styles are dropped as well: a form would navigate the app's
// own window, a style could lay output over the app's controls.
export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['form'], FORBID_ATTR: ['style'] });
}

// Gives every code block of `root` a copy button of its own.
export function addCopyButtons(root: HTMLElement): void {
  for (const pre of root.querySelectorAll('pre')) {
    if (pre.querySelector(':scope > .code-copy')) continue;
    const b = root.ownerDocument.createElement('button');
    b.type = 'button';
    b.className = 'small code-copy';
    b.textContent = 'Copy';
    b.setAttribute('aria-label', 'Copy code');
    pre.prepend(b);
  }
}

// The text of the code block whose copy button is `button`.
export function codeOf(button: Element): string {
  const pre = button.closest('pre');
  const code = pre?.querySelector('code');
  return (code ?? pre)?.textContent?.replace(/^Copy/, '') ?? '';
}

export function renderMarkdown(src: string): string {
  return sanitize(marked.parse(src) as string);
}

// The sanitised HTML of texts rendered lately, newest last, so that a view
// mounted again (a chat's row scrolled back into view, a page shown again)
// does not parse its text a second time. Bounded by the characters held.
const rendered = new Map<string, string>();
let renderedChars = 0;
export const RENDER_CACHE_CHARS = 4_000_000;

export function cachedMarkdown(src: string): string {
  const hit = rendered.get(src);
  if (hit !== undefined) {
    rendered.delete(src);
    rendered.set(src, hit);
    return hit;
  }
  const html = renderMarkdown(src);
  const size = src.length + html.length;
  if (size > RENDER_CACHE_CHARS / 4) return html;
  rendered.set(src, html);
  renderedChars += size;
  for (const [k, v] of rendered) {
    if (renderedChars <= RENDER_CACHE_CHARS) break;
    rendered.delete(k);
    renderedChars -= k.length + v.length;
  }
  return html;
}

// Splits a growing Markdown text into blocks. Finished blocks are handed out
// once; only the open block is rendered again. Work per append is bounded by
// the appended text plus the open block, which is capped outside code fences
// (a fence's lines are only ever appended).
export class BlockSplitter {
  static readonly MAX_OPEN = 2000;

  private lines: string[] = []; // complete lines of the open block, with "\n"
  private openLen = 0;
  private partial = ''; // the incomplete last line
  private fence: string | null = null; // the open fence's marker, e.g. "```"

  append(chunk: string): void {
    this.partial += chunk;
  }

  // Scans the lines completed since the last call; returns the blocks they
  // finished, in order.
  take(): string[] {
    const done: string[] = [];
    let nl: number;
    while ((nl = this.partial.indexOf('\n')) !== -1) {
      const line = this.partial.slice(0, nl + 1);
      this.partial = this.partial.slice(nl + 1);
      this.line(line, done);
    }
    return done;
  }

  private line(line: string, done: string[]): void {
    const bare = line.slice(0, -1);
    const mark = /^ {0,3}(`{3,}|~{3,})/.exec(bare);
    if (this.fence) {
      this.push(line);
      if (mark && mark[1][0] === this.fence[0] && mark[1].length >= this.fence.length && bare.trim() === mark[1]) {
        this.fence = null;
        this.commit(done);
      }
      return;
    }
    if (mark) {
      this.commit(done); // a fence starts a block of its own
      this.fence = mark[1];
      this.push(line);
      return;
    }
    this.push(line);
    if (bare.trim() === '' || this.openLen > BlockSplitter.MAX_OPEN) this.commit(done);
  }

  private push(line: string): void {
    this.lines.push(line);
    this.openLen += line.length;
  }

  private commit(out: string[]): void {
    const block = this.lines.join('');
    this.lines = [];
    this.openLen = 0;
    if (block.trim() !== '') out.push(block);
  }

  // The open block's text.
  open(): string {
    return this.lines.join('') + this.partial;
  }

  // While a code fence is open: its complete body lines so far (the opening
  // line excluded) and the incomplete line.
  fenceBody(): { lines: readonly string[]; partial: string } | null {
    if (!this.fence) return null;
    return { lines: this.lines, partial: this.partial };
  }

  // Everything left once the stream has ended.
  finish(): string[] {
    const out: string[] = [];
    if (this.partial) this.push(this.partial);
    this.partial = '';
    this.fence = null;
    this.commit(out);
    return out;
  }
}

// Renders a streamed Markdown text into a container. Finished blocks become
// DOM nodes once; the open block is re-rendered on each flush, except an open
// code fence, whose text is extended in place.
export class StreamingMarkdownView {
  private splitter = new BlockSplitter();
  private openEl: HTMLElement;
  private fenceText: Text | null = null;
  private fencePartial: Text | null = null;
  private fenceShown = 0;
  private dirty = false;

  constructor(private root: HTMLElement) {
    this.openEl = root.ownerDocument.createElement('div');
    this.openEl.className = 'md-open';
    root.appendChild(this.openEl);
  }

  append(chunk: string): void {
    if (!chunk) return;
    this.splitter.append(chunk);
    this.dirty = true;
  }

  flush(): void {
    if (!this.dirty) return;
    this.dirty = false;
    for (const block of this.splitter.take()) this.addBlock(block);
    this.renderOpen();
  }

  end(): void {
    this.flush();
    for (const block of this.splitter.finish()) this.addBlock(block);
    this.openEl.remove();
  }

  private addBlock(block: string): void {
    this.fenceText = this.fencePartial = null;
    const el = this.root.ownerDocument.createElement('div');
    el.className = 'md-block';
    el.innerHTML = renderMarkdown(block);
    this.root.insertBefore(el, this.openEl);
  }

  private renderOpen(): void {
    const fence = this.splitter.fenceBody();
    if (fence) {
      if (!this.fenceText || !this.fencePartial) {
        const doc = this.root.ownerDocument;
        const pre = doc.createElement('pre');
        const code = doc.createElement('code');
        this.fenceText = doc.createTextNode('');
        this.fencePartial = doc.createTextNode('');
        code.append(this.fenceText, this.fencePartial);
        pre.appendChild(code);
        this.openEl.replaceChildren(pre);
        this.fenceShown = 1; // the opening line
      }
      const lines = fence.lines;
      for (; this.fenceShown < lines.length; this.fenceShown++) this.fenceText.appendData(lines[this.fenceShown]);
      this.fencePartial.data = fence.partial;
      return;
    }
    this.fenceText = this.fencePartial = null;
    const open = this.splitter.open();
    this.openEl.innerHTML = open.trim() ? renderMarkdown(open) : '';
  }
}
