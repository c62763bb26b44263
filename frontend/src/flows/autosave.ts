// Saves the editor's flow half a second after the last change.
import { useEffect, useRef } from 'react';
import { invoke } from '../bridge/bridge';
import type { Flow } from './model';

export const AUTOSAVE_MS = 500;

export class Debounced<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly save: (v: T) => void, private readonly ms: number) {}

  push(v: T): void {
    this.last = v;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.save(v);
    }, this.ms);
  }

  private last: T | null = null;

  // Saves a pending value now (the page is going away).
  flush(): void {
    if (!this.timer) return;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.last !== null) this.save(this.last);
  }
}

// `flow` is null until the autosave has been read, so the read itself is
// never written back.
export function useAutosave(flow: Flow | null, onError: (e: unknown) => void): void {
  const saver = useRef<Debounced<Flow> | null>(null);
  const errors = useRef(onError);
  errors.current = onError;
  const first = useRef(true);
  if (!saver.current) saver.current = new Debounced((f) => void invoke('flow_autosave_set', { flow: f }).catch((e) => errors.current(e)), AUTOSAVE_MS);
  useEffect(() => {
    if (!flow) return;
    if (first.current) {
      first.current = false;
      return;
    }
    saver.current!.push(flow);
  }, [flow]);
  useEffect(() => () => saver.current?.flush(), []);
}
