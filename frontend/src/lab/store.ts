// A value that lives above the pages: runs started on a page keep their state
// here, so leaving the page and coming back shows them still going.
import { useSyncExternalStore } from 'react';

export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(next: T | ((cur: T) => T)): void {
    this.value = typeof next === 'function' ? (next as (cur: T) => T)(this.value) : next;
    for (const l of [...this.listeners]) l();
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, () => store.get(), () => store.get());
}

// A fresh id for a run the page starts.
export function newId(): string {
  return crypto.randomUUID();
}
