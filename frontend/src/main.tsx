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
  const [{ App }, { setTransport }, { desktopTransport, unavailableTransport }] = await Promise.all([
    import('./App'),
    import('./bridge/bridge'),
    import('./bridge/desktop'),
    import('./styles.css'),
  ]);
  setTransport(desktopTransport() ?? unavailableTransport);
  return <App />;
}

void start().then((app) => createRoot(document.getElementById('root')!).render(<StrictMode>{app}</StrictMode>));
