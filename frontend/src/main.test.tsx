import { afterEach, expect, it, vi } from 'vitest';
import './test/harness';

afterEach(() => vi.restoreAllMocks());

// The traced live page is the frame that draws the entry's first render: when
// the entry asks for it, the render is already in the document. Where no
// drawn copy came first, that frame is the first drawn page as well.
it.each([
  ['an empty #root', '', ['frame', 'render']],
  ['the drawn copy, which posted its own frame', '<div inert="" aria-hidden="true"><p>copy</p></div>', ['render']],
])('asks for the traced frames once the page is rendered, over %s', async (_, copy, frames) => {
  vi.resetModules();
  document.body.innerHTML = `<div id="root">${copy}</div>`;
  const posted: string[] = [];
  Object.assign(window, {
    __CORVANTHIS_START_TRACE__: true,
    webkit: { messageHandlers: { startTrace: { postMessage: (m: string) => posted.push(m) } } },
  });
  const rendered: boolean[] = [];
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((frame) => {
    rendered.push(document.querySelector('[data-testid="app-frame"]') !== null && !document.querySelector('[inert]'));
    frame(0);
    return 1;
  });
  await import('./main');
  await vi.waitFor(() => expect(posted).toEqual(frames));
  expect(rendered).toEqual([true]);
});
