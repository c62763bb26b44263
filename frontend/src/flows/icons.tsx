// Node kind icons drawn as SVG, so that none depends on a glyph of the
// system's fonts.
import type { NodeKind } from './model';

// Path data per kind, on a 16 by 16 grid, stroked; `fill` kinds are filled.
export const KIND_PATHS: Record<NodeKind, { d: string; fill?: boolean }> = {
  start: { d: 'M5 3 L13 8 L5 13 Z', fill: true },
  prompt: { d: 'M3 13 L4 9.5 L10.5 3 L13 5.5 L6.5 12 Z M9 4.5 L11.5 7' },
  agent: { d: 'M4 6 H12 V13 H4 Z M8 6 V3 M6.5 9 H6.6 M9.4 9 H9.5 M6.5 11.2 H9.5' },
  router: { d: 'M2 8 H6 L12 3.5 M6 8 L12 12.5 M10 3 H12.5 V5.5 M10 13 H12.5 V10.5' },
  skill: { d: 'M8 2 L9.8 6 L14 6.4 L10.8 9.2 L11.8 13.4 L8 11.2 L4.2 13.4 L5.2 9.2 L2 6.4 L6.2 6 Z' },
  idea: { d: 'M6 12 H10 M6.5 14 H9.5 M6 10.5 C4 9 3.8 7.6 3.8 6.5 A4.2 4.2 0 0 1 12.2 6.5 C12.2 7.6 12 9 10 10.5 Z' },
  merge: { d: 'M2 3.5 L7 8 L2 12.5 M7 8 H14 M11.5 5.5 L14 8 L11.5 10.5' },
  gate: { d: 'M3 2.5 V13.5 M13 2.5 V13.5 M3 6 H13 M3 10 H13' },
  shell: { d: 'M3 4 L7 8 L3 12 M8.5 12 H13' },
  output: { d: 'M4 4 H12 V12 H4 Z', fill: true },
};

export function KindIcon({ kind }: { kind: NodeKind }) {
  const p = KIND_PATHS[kind];
  return (
    <svg className="flow-icon" data-kind={kind} viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={p.d} fill={p.fill ? 'currentColor' : 'none'} stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
