import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Plugin } from 'vite';
import { App } from './App';
import { FIRST_PAGE_ADDRESS, firstPageScript, isFirstPageAddress, withFirstPage } from './firstPage';
import { renderFirstPage } from './firstPageRender';
import { render } from './mount';
import { normalizePath } from './router';
import { MODEL_PREF } from './chat/modelChoice';
import { AUTO, autoLabel } from './ui/ModelPicker';
import config from '../vite.config';

let copy = '';
beforeAll(async () => {
  copy = await renderFirstPage();
});
afterEach(() => {
  document.body.innerHTML = '';
  delete (window as { __CORVANTHIS_START_TRACE__?: boolean; webkit?: unknown }).__CORVANTHIS_START_TRACE__;
  delete (window as { webkit?: unknown }).webkit;
  vi.restoreAllMocks();
});

// A #root in the document holding `html`.
function rootWith(html: string): HTMLElement {
  const root = document.body.appendChild(document.createElement('div'));
  root.id = 'root';
  root.innerHTML = html;
  return root;
}

// #root's content after the entry's first render at `address`.
function firstRender(address: string, into = rootWith('')): string {
  window.history.replaceState(null, '', address);
  const root = render(into, <App />);
  const html = into.innerHTML;
  root.unmount();
  return html;
}

// The content of the copy's wrapper, and `html` without its test ids.
function inside(wrapped: string): string {
  const box = document.createElement('div');
  box.innerHTML = wrapped;
  return (box.firstElementChild as HTMLElement).innerHTML;
}
function withoutTestIds(html: string): string {
  const box = document.createElement('div');
  box.innerHTML = html;
  for (const el of box.querySelectorAll('[data-testid]')) el.removeAttribute('data-testid');
  return box.innerHTML;
}

describe('the drawn first page', () => {
  it('is the first render, and the live page replaces every element of it in one commit', () => {
    const fresh = firstRender(FIRST_PAGE_ADDRESS);
    expect(fresh).toContain('data-testid="app-frame"');
    expect(inside(copy)).toBe(withoutTestIds(fresh));

    const root = rootWith(copy);
    const drawn = [...root.querySelectorAll('*')];
    expect(drawn.length).toBeGreaterThan(50);
    expect(firstRender(FIRST_PAGE_ADDRESS, root)).toBe(fresh);
    expect(drawn.filter((el) => el.isConnected)).toEqual([]);
  });

  it('cannot be used and holds no test id', () => {
    const root = rootWith(copy);
    const wrapper = root.firstElementChild as HTMLElement;
    expect(root.children).toHaveLength(1);
    expect(wrapper.hasAttribute('inert')).toBe(true);
    expect(wrapper.getAttribute('aria-hidden')).toBe('true');
    expect(root.querySelectorAll('[data-testid]')).toHaveLength(0);
    expect(root.querySelector('nav a[aria-current="page"]')?.textContent).toBe('Chat');
  });

  it('goes into the desktop index.html only, with its stylesheet inline', async () => {
    const fsModule = 'node:fs';
    const fs = (await import(/* @vite-ignore */ fsModule)) as { readFileSync(file: string, encoding: 'utf8'): string };
    const indexFile = '../index.html'; // a literal would be taken for an asset
    const index = fs.readFileSync(decodeURIComponent(new URL(indexFile, import.meta.url).pathname), 'utf8');
    // The head as the page build writes it.
    const entry = '<script type="module" crossorigin src="/_app/immutable/index-A1.js"></script>';
    const built = index.replace(
      '</head>',
      `${entry}\n    <link rel="stylesheet" crossorigin href="/_app/immutable/index-C3.css">\n  </head>`,
    );
    const css = (file: string) => (file === '_app/immutable/index-C3.css' ? '.frame{display:grid}' : `no ${file}`);
    const page = withFirstPage(built, copy, css);
    expect(page).toContain(`<div id="root">${copy}</div><script>${firstPageScript()}</script>`);
    expect(page).toContain(`${entry}\n    <style>.frame{display:grid}</style>\n  </head>`);
    expect(page).not.toContain('rel="stylesheet"');
    expect(page.replace(copy, '').replace(`<script>${firstPageScript()}</script>`, '')).toBe(
      built.replace('<link rel="stylesheet" crossorigin href="/_app/immutable/index-C3.css">', '<style>.frame{display:grid}</style>'),
    );
    expect(() => withFirstPage(page, copy, css)).toThrow('index.html must hold <div id="root"></div> exactly once');
    expect(() => withFirstPage(built, '<div class="frame"></div>', css)).toThrow('not an inert copy');
    expect(() => withFirstPage(built, copy, () => 'a{}</style><script>')).toThrow('index-C3.css cannot be inlined');

    // The phone's pages are made from index.html too: the plugin leaves them alone.
    const plugin = (config.plugins as Plugin[]).find((p) => p.name === 'corvanthis-first-page')!;
    const hook = plugin.transformIndexHtml as { handler(html: string, ctx: { path: string }): string };
    expect(plugin.apply).toBe('build');
    for (const path of ['/phone.html', '/remote.html', '/pair.html']) expect(hook.handler(built, { path })).toBe(built);
  });
});

describe('the drawn first page at other addresses', () => {
  // Address, and whether the copy is the first render there.
  const addresses: [string, boolean][] = [
    ['/', true],
    ['/index.html', true],
    ['/chat', true],
    ['/chat/', true],
    ['/chat//', true],
    ['/index.html?from=tray', true],
    ['/chat#content', true],
    ['/?id=c1', false],
    ['/chat?id=c1', false],
    ['/chat?id=', false],
    ['/chat?x=1&id=c1', false],
    ['/quick', false],
    ['/settings', false],
    ['/settings?section=remote', false],
    ['/agents?id=r1', false],
    ['/chats', false],
    ['/CHAT', false],
    ['/index.htm', false],
    ['/nowhere', false],
  ];

  it.each(addresses)('%s: kept %s by the script, which posts its frame only then', (address, kept) => {
    window.history.replaceState(null, '', address);
    expect(isFirstPageAddress(location.pathname, location.search, normalizePath)).toBe(kept);
    const root = rootWith(copy);
    const posted: string[] = [];
    Object.assign(window, {
      __CORVANTHIS_START_TRACE__: true,
      webkit: { messageHandlers: { startTrace: { postMessage: (m: string) => posted.push(m) } } },
    });
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((frame) => frames.push(frame));
    new Function(firstPageScript())();
    expect(root.innerHTML).toBe(kept ? copy : '');
    for (const frame of frames) frame(0);
    expect(posted).toEqual(kept ? ['frame'] : []);
    // Where it is kept, it is what the entry's first render draws there.
    if (kept) expect(inside(copy)).toBe(withoutTestIds(firstRender(address)));
  });

  it('shows a saved model choice as the live page first draws it', () => {
    const shown = (root: Element) => {
      const select = root.querySelector<HTMLSelectElement>('.model-picker select')!;
      return select.options[select.selectedIndex].textContent;
    };
    window.history.replaceState(null, '', '/');
    expect(shown(rootWith(copy))).toBe(autoLabel([], null, false));
    for (const saved of [AUTO, 'or::vendor/m:free']) {
      document.body.innerHTML = '';
      localStorage.setItem(MODEL_PREF, saved);
      const root = rootWith(copy);
      new Function(firstPageScript())();
      const live = rootWith('');
      const app = render(live, <App />);
      expect(shown(root)).toBe(shown(live));
      app.unmount();
    }
    localStorage.clear();
  });

  it('posts nothing without the trace', () => {
    window.history.replaceState(null, '', '/');
    rootWith(copy);
    const frame = vi.spyOn(window, 'requestAnimationFrame');
    new Function(firstPageScript())();
    expect(frame).not.toHaveBeenCalled();
  });
});
