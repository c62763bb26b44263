import { StrictMode, type ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

// With the start traced, the host sets the flag and hears of the first
// animation frame after the first render.
interface TracedWindow {
  __CORVANTHIS_START_TRACE__?: boolean;
  webkit?: { messageHandlers?: { startTrace?: { postMessage(message: string): void } } };
}

// Renders a page's root. The render runs at once rather than scheduled, so
// that the next frame draws the page (and the traced frame is the page's,
// not the empty document's).
export function mount(app: ReactElement): void {
  const root = createRoot(document.getElementById('root')!);
  flushSync(() => root.render(<StrictMode>{app}</StrictMode>));
  const w = window as TracedWindow;
  if (w.__CORVANTHIS_START_TRACE__) requestAnimationFrame(() => w.webkit?.messageHandlers?.startTrace?.postMessage('frame'));
}
