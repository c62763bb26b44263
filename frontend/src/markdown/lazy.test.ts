import { expect, it, vi } from 'vitest';
import { watchImports } from '../test/imports';

// The script before the first paint holds neither the renderer nor the
// sanitiser; the chat page loads them on demand.
it('keeps the renderer and the sanitiser out of the first page', async () => {
  vi.resetModules();
  const loaded = watchImports(['marked', 'dompurify']);
  await import('../App');
  await import('../pages/QuickPage');
  expect(loaded).toEqual([]);
  const { loadMarkdown } = await import('./lazy');
  await loadMarkdown();
  expect(loaded.sort()).toEqual(['dompurify', 'marked']);
  vi.doUnmock('marked');
  vi.doUnmock('dompurify');
});
