import { expect, it, vi } from 'vitest';

// The first formatter of a page loads the engine's locale data: the modules
// of the first page make theirs when a text first needs one, not as they load.
it('makes no locale formatter while the first page loads', async () => {
  vi.resetModules();
  const touched: string[] = [];
  vi.stubGlobal(
    'Intl',
    new Proxy(Intl, {
      get(target, key, receiver) {
        if (typeof key === 'string') touched.push(key);
        return Reflect.get(target, key, receiver);
      },
    }),
  );
  try {
    await Promise.all([import('./App'), import('./bridge/bridge'), import('./bridge/desktop')]);
    expect(touched).toEqual([]);
    const { numberText } = await import('./ui/text');
    expect(numberText(1234)).toBe('1,234');
    expect(touched).toEqual(['NumberFormat']);
  } finally {
    vi.unstubAllGlobals();
  }
});
