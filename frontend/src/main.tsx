import { StrictMode, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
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
  createRoot(document.getElementById('root')!).render(<StrictMode>{app}</StrictMode>);
  const w = window as TracedWindow;
  if (w.__CORVANTHIS_START_TRACE__) requestAnimationFrame(() => w.webkit?.messageHandlers?.startTrace?.postMessage('frame'));
});
