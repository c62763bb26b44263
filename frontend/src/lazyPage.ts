import { createElement, use, type ComponentProps, type ComponentType } from 'react';

const everyPage: (() => Promise<void>)[] = [];

// A page loaded on first use or when the window is idle: its module becomes a
// chunk of its own, kept out of the script that runs before the first paint.
// Once loaded it renders at once, without suspending.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyPage<K extends string, C extends ComponentType<any>>(load: () => Promise<Record<K, C>>, name: K) {
  let loaded: C | undefined;
  let loading: Promise<void> | undefined;
  const preload = () =>
    (loading ??= load().then((m) => {
      loaded = m[name];
    }));
  everyPage.push(preload);
  function Page(props: ComponentProps<C>) {
    if (!loaded) use(preload());
    return createElement(loaded!, props);
  }
  return Object.assign(Page, { preload });
}

// Loads every page not loaded yet, once the first page is up.
export function preloadEveryPage(): void {
  for (const preload of everyPage) void preload().catch(() => {});
}

// The page module behind an element made by a page's render, if it is one.
export function preloadOf(element: unknown): Promise<void> | undefined {
  const type = (element as { type?: { preload?: () => Promise<void> } } | null)?.type;
  return type?.preload?.();
}
