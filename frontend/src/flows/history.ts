// Undo and redo of flow edits. Each edit keeps the flow before it; edits of
// one field in a row (typing) count as one.
import type { Flow } from './model';

const LIMIT = 200;

export interface EditHistory {
  past: readonly Flow[];
  future: readonly Flow[];
  // The field the last edit changed, when it was a field edit.
  field: string | null;
}

export const NO_HISTORY: EditHistory = { past: [], future: [], field: null };

// The history after replacing `before` by an edit; `field` names a field edit.
export function recorded(h: EditHistory, before: Flow, field: string | null = null): EditHistory {
  if (field !== null && field === h.field && h.past.length) return { ...h, future: [] };
  return { past: [...h.past, before].slice(-LIMIT), future: [], field };
}

export function undone(h: EditHistory, current: Flow): { history: EditHistory; flow: Flow } | null {
  const flow = h.past.at(-1);
  if (!flow) return null;
  return { flow, history: { past: h.past.slice(0, -1), future: [current, ...h.future], field: null } };
}

export function redone(h: EditHistory, current: Flow): { history: EditHistory; flow: Flow } | null {
  const flow = h.future[0];
  if (!flow) return null;
  return { flow, history: { past: [...h.past, current], future: h.future.slice(1), field: null } };
}
