import { expect, it, vi } from 'vitest';
import '../test/harness';

// The phone's entry draws the phone's views and loads none of the desktop's.
it('loads the phone views only', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  window.history.replaceState(null, '', '/pair');
  const loaded: string[] = [];
  for (const name of ['../App', '../chat/ChatPage'])
    vi.doMock(name, async (original) => {
      loaded.push(name);
      return original();
    });
  await import('./main');
  expect(loaded).toEqual([]);
  expect(document.getElementById('root')!.childElementCount).toBeGreaterThan(0);
});
