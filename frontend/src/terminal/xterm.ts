// The real emulator: xterm.js with its fit add-on.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import type { TermLike } from './terminal';

export function makeXterm(): TermLike {
  const term = new Terminal({ cursorBlink: true, convertEol: false, fontFamily: 'monospace', fontSize: 13 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    open: (el) => term.open(el),
    write: (data, done) => term.write(data, done),
    onData: (cb) => term.onData(cb),
    onResize: (cb) => term.onResize(cb),
    fit: () => {
      // Nothing to measure while the element is hidden.
      if (fit.proposeDimensions()) fit.fit();
    },
    focus: () => term.focus(),
    dispose: () => term.dispose(),
  };
}
