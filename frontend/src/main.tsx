import { App, preparePage } from './App';
import { setTransport } from './bridge/bridge';
import { desktopTransport, unavailableTransport } from './bridge/desktop';
import { mount } from './mount';
import './styles.css';

// The desktop windows' page. Its first page is one static module graph, so
// that no fetch of its own waits between the script and the first render;
// the phone's pages have an entry of their own (remote/main.tsx).
setTransport(desktopTransport() ?? unavailableTransport);
void preparePage(window.location.pathname + window.location.search).then(() => mount(<App />));
