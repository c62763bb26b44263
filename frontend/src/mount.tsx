import { StrictMode, type ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';

// With the start traced, the host sets the flag and hears of the first
// animation frame after the first render.
interface TracedWindow {
  __CORVANTHIS_START_TRACE__?: boolean;
  webkit?: { messageHandlers?: { startTrace?: { postMessage(message: string): void } } };
}

// Renders `app` into `container`. The render runs at once rather than
// scheduled, so that the next frame draws the page; its first commit clears
// what the container held (the drawn copy of the first page).
export function render(container: Element, app: ReactElement): Root {
  const root = createRoot(container);
  flushSync(() => root.render(<StrictMode>{app}</StrictMode>));
  return root;
}

// Renders a page's root. With the start traced it posts 'render' on the frame
// that draws the live page, after 'frame' when no drawn copy came before it
// (the copy's script posts the copy's frame).
export function mount(app: ReactElement): void {
  const container = document.getElementById('root')!;
  const drawn = container.firstChild !== null;
  render(container, app);
  const w = window as TracedWindow;
  if (!w.__CORVANTHIS_START_TRACE__) return;
  requestAnimationFrame(() => {
    const handler = w.webkit?.messageHandlers?.startTrace;
    if (!drawn) handler?.postMessage('frame');
    handler?.postMessage('render');
  });
}
