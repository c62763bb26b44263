import { describe, expect, it } from 'vitest';

// The desktop pages name their fonts through the two variables of styles.css,
// so no stylesheet brings back a family this system lacks (each one costs the
// engine font matches for every size and weight drawn). The phone's pages are
// drawn by the phone's own browser, with its own families.
describe('the desktop fonts', () => {
  it('come from the font variables in every desktop stylesheet', async () => {
    // The tests load stylesheets empty: their text is read from the files.
    const fsModule = 'node:fs';
    const fs = (await import(/* @vite-ignore */ fsModule)) as { readFileSync(file: URL, encoding: 'utf8'): string };
    const paths = Object.keys(import.meta.glob(['./**/*.css', '!./remote/**']));
    expect(paths.length).toBeGreaterThan(5);
    const sheets = paths.map((path) => [path, fs.readFileSync(new URL(path, import.meta.url), 'utf8')] as const);
    const declaration = /(?<![-\w])font(?:-family)?\s*:\s*([^;}]+)/g;
    const offenders: string[] = [];
    for (const [path, text] of sheets)
      for (const [, value] of text.matchAll(declaration)) {
        const v = value.trim();
        if (v !== 'inherit' && !/(?:^|\s)var\(--font-(?:ui|mono)\)$/.test(v)) offenders.push(`${path}: ${v}`);
      }
    expect(offenders).toEqual([]);
  });
});
