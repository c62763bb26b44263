import { lazy, type ComponentType } from 'react';

// A page loaded on first use: its module becomes a chunk of its own, kept out
// of the script that runs before the first paint.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyPage<K extends string, C extends ComponentType<any>>(load: () => Promise<Record<K, C>>, name: K) {
  return lazy(async () => ({ default: (await load())[name] }));
}
