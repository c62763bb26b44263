import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { setTransport } from './bridge/bridge';
import { desktopTransport, unavailableTransport } from './bridge/desktop';
import './styles.css';

setTransport(desktopTransport() ?? unavailableTransport);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
