import { vi } from 'vitest';

// The ones of `modules` that later imports load, in the order loaded. Bare
// names, or paths relative to a folder directly below src.
export function watchImports(modules: readonly string[]): string[] {
  const loaded: string[] = [];
  for (const name of modules)
    vi.doMock(name, async (original) => {
      loaded.push(name);
      return original();
    });
  return loaded;
}
