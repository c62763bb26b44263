import { expect, it } from 'vitest';
import { StreamingMarkdownView } from './render';

// A reply of paragraphs, lists and code fences, cut into tokens; the pattern
// repeats every 40 tokens.
function tokens(n: number): string[] {
  const out: string[] = [];
  const words = ['the', 'model', 'writes', '**bold**', 'text', '`code`', 'and', 'more', 'words,'];
  for (let i = 0; out.length < n; i++) {
    const k = i % 40;
    if (k === 39) out.push('\n\n');
    else if (k === 20) out.push('\n\n```ts\n');
    else if (k > 20 && k < 26) out.push(`const v${k} = ${k};\n`);
    else if (k === 26) out.push('```\n\n- item ');
    else out.push(words[k % words.length] + ' ');
  }
  return out;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

function newView(): StreamingMarkdownView {
  const root = document.createElement('div');
  document.body.appendChild(root);
  return new StreamingMarkdownView(root);
}

function frame(view: StreamingMarkdownView, toks: string[]): number {
  const t0 = performance.now();
  for (const t of toks) view.append(t);
  view.flush();
  return performance.now() - t0;
}

it('costs no more per token at the end of a 20,000-token reply than at the start', () => {
  const all = tokens(20000);
  const perFrame = 4;
  const window = 2000;
  const tail = all.length - window;

  const warm = newView();
  for (let i = 0; i < window; i += perFrame) frame(warm, all.slice(i, i + perFrame));

  // The late view has taken the first 18,000 tokens; the early one none. The
  // same tokens then go to both, frame by frame in turn, so that the load of
  // the machine weighs on both measurements alike.
  const late = newView();
  for (let i = 0; i < tail; i += perFrame) late.append(all.slice(i, i + perFrame).join('')), late.flush();
  const early = newView();
  const tEarly: number[] = [];
  const tLate: number[] = [];
  for (let i = 0; i < window; i += perFrame) {
    tEarly.push(frame(early, all.slice(i, i + perFrame)));
    tLate.push(frame(late, all.slice(tail + i, tail + i + perFrame)));
  }
  expect(median(tLate) / median(tEarly)).toBeLessThan(2);
}, 60000);
