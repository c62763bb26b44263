import { App, preparePage } from './App';
import { setTransport } from './bridge/bridge';
import { unavailableTransport } from './bridge/desktop';
import { drawnCopy, FIRST_PAGE_ADDRESS } from './firstPage';
import { render } from './mount';
import './test/jsdom';

// The drawn copy of the desktop page: <App /> at the main window's first
// address, rendered as the entry mounts it, with the bridge unavailable.
export async function renderFirstPage(): Promise<string> {
  const from = location.pathname + location.search + location.hash;
  history.replaceState(null, '', FIRST_PAGE_ADDRESS);
  setTransport(unavailableTransport);
  const container = document.body.appendChild(document.createElement('div'));
  container.id = 'root';
  try {
    await preparePage(FIRST_PAGE_ADDRESS);
    const root = render(container, <App />);
    const copy = drawnCopy(container);
    root.unmount();
    return copy;
  } finally {
    container.remove();
    history.replaceState(null, '', from);
  }
}
