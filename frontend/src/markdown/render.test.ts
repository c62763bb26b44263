import { describe, expect, it } from 'vitest';
import { BlockSplitter, renderMarkdown, StreamingMarkdownView } from './render';

function streamInto(text: string, chunk: number, flushEvery = 1): HTMLElement {
  const root = document.createElement('div');
  const view = new StreamingMarkdownView(root);
  let n = 0;
  for (let i = 0; i < text.length; i += chunk) {
    view.append(text.slice(i, i + chunk));
    if (++n % flushEvery === 0) view.flush();
  }
  view.end();
  return root;
}

function normal(html: string): string {
  return html.replace(/\s+/g, ' ').replace(/> </g, '><').trim();
}

describe('sanitising', () => {
  it.each([
    ['<script>alert(1)</script>hello', 'script'],
    ['<img src=x onerror="alert(1)">', 'onerror'],
    ['[x](javascript:alert(1))', 'javascript:'],
    ['<iframe src="https://example.com"></iframe>', 'iframe'],
    ['<form action="https://example.com"><button>go</button></form>', '<form'],
    ['<a href="#" style="position:fixed;inset:0">x</a>', 'style'],
  ])('strips %s', (src, bad) => {
    const html = renderMarkdown(src);
    expect(html.toLowerCase()).not.toContain(bad);
  });

  it('strips raw HTML from a streamed reply too', () => {
    const root = streamInto('Hi <img src=x onerror=alert(1)>\n\n<script>bad()</script>\n\ndone', 3);
    expect(root.innerHTML).not.toContain('onerror');
    expect(root.querySelector('script')).toBeNull();
    expect(root.textContent).toContain('done');
  });
});

describe('block-wise streaming', () => {
  const samples = [
    '# Title\n\nA paragraph with **bold**.\n\n- one\n- two\n\nEnd.',
    'Code:\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the fence.',
    '~~~\nnot closed by ```\n~~~\ntail',
    '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\n> more',
    'no trailing newline at all',
  ];

  it.each(samples.map((s, i) => [i, s]))('sample %i renders the same as the whole text', (_i, src) => {
    const whole = normal(renderMarkdown(src as string));
    for (const chunk of [1, 4, 1000]) {
      const root = streamInto(src as string, chunk, 2);
      const got = normal([...root.children].map((c) => c.innerHTML).join(''));
      expect(got).toBe(whole);
    }
  });

  it('keeps a fence with blank lines in one block and renders finished blocks once', () => {
    const s = new BlockSplitter();
    s.append('para one\n\n```\na\n\nb\n');
    expect(s.take()).toEqual(['para one\n\n']);
    expect(s.fenceBody()?.lines).toEqual(['```\n', 'a\n', '\n', 'b\n']);
    s.append('```\nnext');
    expect(s.take()).toEqual(['```\na\n\nb\n```\n']);
    expect(s.open()).toBe('next');

    const root = document.createElement('div');
    const view = new StreamingMarkdownView(root);
    view.append('first block\n\nsecond');
    view.flush();
    const first = root.querySelector('.md-block');
    view.append(' grows\n\nthird');
    view.flush();
    expect(root.querySelector('.md-block')).toBe(first);
    expect(root.querySelectorAll('.md-block')).toHaveLength(2);
    expect(root.querySelector('.md-open')?.textContent?.trim()).toBe('third');
  });

  it('caps an open block without blank lines', () => {
    const s = new BlockSplitter();
    const line = 'x'.repeat(99) + '\n';
    s.append(line.repeat(50));
    const blocks = s.take();
    expect(blocks.length).toBeGreaterThan(1);
    expect(s.open().length).toBeLessThanOrEqual(BlockSplitter.MAX_OPEN + line.length);
  });
});
