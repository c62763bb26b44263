import { expect, it, vi } from 'vitest';
import './test/harness';

// The traced first frame is the one that draws the page: when the entry asks
// for it, the first render is already in the document.
it('asks for the traced frame once the page is rendered', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  const posted: string[] = [];
  Object.assign(window, {
    __CORVANTHIS_START_TRACE__: true,
    webkit: { messageHandlers: { startTrace: { postMessage: (m: string) => posted.push(m) } } },
  });
  const rendered: boolean[] = [];
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((frame) => {
    rendered.push(document.querySelector('[data-testid="app-frame"]') !== null);
    frame(0);
    return 1;
  });
  await import('./main');
  await vi.waitFor(() => expect(posted).toEqual(['frame']));
  expect(rendered[0]).toBe(true);
});
