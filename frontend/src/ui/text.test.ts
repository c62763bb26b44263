import { describe, expect, it } from 'vitest';
import { eventView } from '../remote/common';
import { countText, cutChars, firstChars, lastChars } from './text';

const face = '\u{1F600}'; // two UTF-16 units

describe('character cuts', () => {
  it('count code points and never split a pair', () => {
    const cases: [string, number, string, string, string][] = [
      // text, n, first n, last n, cut to n
      ['abc', 3, 'abc', 'abc', 'abc'],
      ['abcd', 3, 'abc', 'bcd', 'ab…'],
      [`ab${face}cd`, 3, `ab${face}`, `${face}cd`, 'ab…'],
      [`${face}${face}${face}`, 2, `${face}${face}`, `${face}${face}`, `${face}…`],
      [`${face}${face}`, 2, `${face}${face}`, `${face}${face}`, `${face}${face}`],
      ['', 2, '', '', ''],
    ];
    for (const [text, n, first, last, cut] of cases) {
      expect([firstChars(text, n), lastChars(text, n), cutChars(text, n)]).toEqual([first, last, cut]);
      // encodeURIComponent throws on half a pair.
      for (const out of [firstChars(text, n), lastChars(text, n), cutChars(text, n)]) expect(() => encodeURIComponent(out)).not.toThrow();
    }
  });
});

describe('counts', () => {
  it('read as words, with the noun singular for one and the number grouped', () => {
    const cases: [number, string, string | undefined, string][] = [
      [0, 'run', undefined, '0 runs'],
      [1, 'run', undefined, '1 run'],
      [2, 'run', undefined, '2 runs'],
      [1234567, 'token', undefined, '1,234,567 tokens'],
      [1, 'switch', 'switches', '1 switch'],
      [3, 'switch', 'switches', '3 switches'],
    ];
    for (const [n, noun, plural, text] of cases) expect(countText(n, noun, plural)).toBe(text);
  });

  it('are worded so on the phone', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ type: 'done', summary: '', steps: 1 }, 'Finished after 1 step'],
      [{ type: 'done', summary: '', steps: 12 }, 'Finished after 12 steps'],
      [{ type: 'context', total: 1, items: [] }, 'Context: 1 token'],
      [{ type: 'context', total: 12000, window: 32768, items: [] }, 'Context: 12,000 tokens of 32,768'],
    ];
    for (const [ev, title] of cases) expect(eventView(ev as never).title).toBe(title);
  });
});

// Cuts of shown text go through this module: a UTF-16 slice followed by "…"
// splits an emoji at the cut.
describe('the cut routine', () => {
  it('is the only way text is cut for showing', () => {
    const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const bypass = /\.(?:slice|substring|substr)\(0, [^)]*\)\s*\+\s*['"`]…|\.length > \d+ \? [\w.]+\.slice\(0/;
    const offenders = Object.entries(sources)
      .filter(([, text]) => bypass.test(text))
      .map(([path]) => path);
    expect(offenders).toEqual([]);
  });
});
