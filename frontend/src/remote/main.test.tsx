import { expect, it } from 'vitest';
import '../test/harness';
import { watchImports } from '../test/imports';

// The phone's entry draws the phone's views and loads none of the desktop's.
it('loads the phone views only', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  window.history.replaceState(null, '', '/pair');
  const loaded = watchImports(['../App', '../chat/ChatPage']);
  await import('./main');
  expect(loaded).toEqual([]);
  expect(document.getElementById('root')!.childElementCount).toBeGreaterThan(0);
});
