// What the engine has and jsdom lacks, for renders outside the engine.

// The flow canvas and the message list watch sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
