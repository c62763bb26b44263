// The desktop page's first render, made at build time, is the HTML inside
// #root of the desktop index.html: the engine draws it as soon as the HTML and
// its stylesheet are in, and the entry's first commit replaces it with the
// live page. Nothing here imports the pages: the build's configuration uses it.
import { MODEL_PREF } from './chat/modelChoice';
import { normalizePath } from './router';

// Where the build's first step writes the drawn copy, below the front end's
// folder, for the page build to insert.
export const FIRST_PAGE_FILE = 'node_modules/.cache/corvanthis/first-page.html';

// The window's first address: the main window's page.
export const FIRST_PAGE_ADDRESS = '/index.html';

// Whether the copy is the first render of the page at this address: Chat with
// no chat open, at "/" or "/chat" as the router reads them, without an `id`
// (which opens a chat). Every other page empties #root before it is drawn.
// The inline script runs it as text: it uses nothing but its arguments, the
// router's `normalizePath` among them.
export function isFirstPageAddress(pathname: string, search: string, normalize: (path: string) => string): boolean {
  const path = normalize(pathname);
  return (path === '/' || path === '/chat') && !new URLSearchParams(search).has('id');
}

// The copy's model picker shows the saved choice, as the live page's does
// while it reads the models: the choice's reference. Run as text.
export function showSavedChoice(root: Element, key: string): void {
  let saved: string | null = null;
  try {
    saved = localStorage.getItem(key);
  } catch {
    return;
  }
  const select = root.querySelector('.model-picker select');
  if (!saved || saved === 'auto' || !select) return;
  const option = document.createElement('option');
  option.textContent = saved;
  select.textContent = '';
  select.appendChild(option);
}

// The script right after #root: it empties the copy at any other address
// and, with the start traced, posts the copy's frame as the bare page does.
export function firstPageScript(): string {
  return (
    `(function(){var keep=(${isFirstPageAddress.toString()})(location.pathname,location.search,${normalizePath.toString()});` +
    `var root=document.getElementById('root');if(!keep){root.textContent='';return;}` +
    `(${showSavedChoice.toString()})(root,${JSON.stringify(MODEL_PREF)});` +
    `var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.startTrace;` +
    `if(window.__CORVANTHIS_START_TRACE__&&h)requestAnimationFrame(function(){h.postMessage('frame');});})();`
  );
}

const EMPTY_ROOT = '<div id="root"></div>';
// The page build's link to a stylesheet of its own.
const STYLESHEET = /<link rel="stylesheet" crossorigin href="\/([^"]+\.css)">/g;

// The desktop index.html with the drawn copy in #root and its script after
// it. Its stylesheets (`css` gives the text of each built file) come inline:
// the copy is drawn without waiting for a fetch.
export function withFirstPage(html: string, copy: string, css: (file: string) => string): string {
  const at = html.indexOf(EMPTY_ROOT);
  if (at < 0 || html.indexOf(EMPTY_ROOT, at + 1) >= 0) throw new Error(`index.html must hold ${EMPTY_ROOT} exactly once`);
  if (!copy.startsWith('<div inert')) throw new Error('the drawn first page is not an inert copy');
  const page = `${html.slice(0, at)}<div id="root">${copy}</div><script>${firstPageScript()}</script>${html.slice(at + EMPTY_ROOT.length)}`;
  return page.replace(STYLESHEET, (_, file: string) => {
    const text = css(file);
    if (/<\/style/i.test(text)) throw new Error(`${file} cannot be inlined: it holds </style`);
    return `<style>${text}</style>`;
  });
}

// The copy of a rendered #root: wrapped so that neither a user nor a test
// acts on it before the live page replaces it, without its test ids.
export function drawnCopy(root: Element): string {
  const wrapper = root.ownerDocument.createElement('div');
  wrapper.setAttribute('inert', '');
  wrapper.setAttribute('aria-hidden', 'true');
  for (const child of root.childNodes) wrapper.appendChild(child.cloneNode(true));
  for (const el of wrapper.querySelectorAll('[data-testid]')) el.removeAttribute('data-testid');
  // As the engine's parser reads it back (it turns a NUL into U+FFFD).
  const parsed = root.ownerDocument.createElement('div');
  parsed.innerHTML = wrapper.outerHTML;
  return parsed.innerHTML;
}
