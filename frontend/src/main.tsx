import { StrictMode, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { isPhonePath } from './router';

// The phone's pages and the desktop windows load apart, so a phone fetches
// only its own views.
async function start(): Promise<ReactElement> {
  if (isPhonePath(window.location.pathname)) {
    const { PhoneRoot } = await import('./remote/PhoneRoot');
    return <PhoneRoot />;
  }
  const [{ App, preparePage }, { setTransport }, { desktopTransport, unavailableTransport }] = await Promise.all([
    import('./App'),
    import('./bridge/bridge'),
    import('./bridge/desktop'),
    import('./styles.css'),
  ]);
  setTransport(desktopTransport() ?? unavailableTransport);
  await preparePage(window.location.pathname + window.location.search);
  return <App />;
}

// With the start traced, the host sets the flag and hears of the first
// animation frame after the first render.
interface TracedWindow {
  __CORVANTHIS_START_TRACE__?: boolean;
  webkit?: { messageHandlers?: { startTrace?: { postMessage(message: string): void } } };
}

void start().then((app) => {
  const root = createRoot(document.getElementById('root')!);
  // Rendered at once rather than scheduled, so that the next frame draws the
  // page (and the traced frame is the page's, not the empty document's).
  flushSync(() => root.render(<StrictMode>{app}</StrictMode>));
  const w = window as TracedWindow;
  if (w.__CORVANTHIS_START_TRACE__) requestAnimationFrame(() => w.webkit?.messageHandlers?.startTrace?.postMessage('frame'));
});
