// A small history router. Routes are single path segments with an optional
// query ("/chat?id=..."), so relative asset paths keep resolving.
import { useMemo, useSyncExternalStore } from 'react';

export interface Route {
  path: string;
  query: URLSearchParams;
}

const subscribers = new Set<() => void>();

function current(): string {
  return window.location.pathname + window.location.search;
}

export function normalizePath(p: string): string {
  let path = p.replace(/\/+$/, '');
  if (path === '' || path === '/index.html') path = '/';
  if (!path.startsWith('/')) path = '/' + path;
  return path;
}

export function parseRoute(href: string): Route {
  const url = new URL(href, 'http://x/');
  return { path: normalizePath(url.pathname), query: url.searchParams };
}

export function navigate(to: string, replace = false): void {
  if (typeof to !== 'string' || !to) return;
  const target = to.startsWith('/') ? to : '/' + to;
  if (target === current()) return;
  if (replace) window.history.replaceState(null, '', target);
  else window.history.pushState(null, '', target);
  for (const s of [...subscribers]) s();
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  window.addEventListener('popstate', cb);
  return () => {
    subscribers.delete(cb);
    window.removeEventListener('popstate', cb);
  };
}

export function useRoute(): Route {
  const href = useSyncExternalStore(subscribe, current, current);
  return useMemo(() => parseRoute(href), [href]);
}

// The paired phone's pages, served by the phone server.
export const PHONE_PATHS = ['/remote', '/pair'];

export function isPhonePath(pathname: string): boolean {
  return PHONE_PATHS.includes(normalizePath(pathname));
}
