// The build's first step (first-page.config.ts): writes the drawn copy of the
// desktop page's first render for the page build to insert.
import { it } from 'vitest';
import { FIRST_PAGE_FILE } from './firstPage';
import { renderFirstPage } from './firstPageRender';

interface Fs {
  mkdirSync(path: string, options: { recursive: true }): void;
  openSync(path: string, flags: string): number;
  writeSync(fd: number, text: string): number;
  fsyncSync(fd: number): void;
  closeSync(fd: number): void;
  renameSync(from: string, to: string): void;
  rmSync(path: string, options: { force: true }): void;
}

it('writes the drawn first page', async () => {
  const copy = await renderFirstPage();
  const fsModule = 'node:fs';
  const fs = (await import(/* @vite-ignore */ fsModule)) as Fs;
  // Paths, not URLs: jsdom's URL is not node's.
  const path = (relative: string) => decodeURIComponent(new URL(relative, import.meta.url).pathname);
  const file = path(`../${FIRST_PAGE_FILE}`);
  // A temporary sibling, synced, then renamed over the file: a reader sees
  // the old copy or the new one, never part of one.
  const temporary = `${file}.${Math.random().toString(36).slice(2)}.tmp`;
  fs.mkdirSync(path(`../${FIRST_PAGE_FILE}/..`), { recursive: true });
  const fd = fs.openSync(temporary, 'wx');
  try {
    fs.writeSync(fd, copy);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(temporary, file);
  } catch (e) {
    fs.rmSync(temporary, { force: true });
    throw e;
  }
});
