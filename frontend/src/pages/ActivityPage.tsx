import { useMemo, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { ActivityEntry } from '../types';
import { countText, ErrorText, formatTime, numberText, useLoad } from '../ui/common';
import { VirtualList } from '../ui/VirtualList';

export const ACTIVITY_LIMIT = 1000;

export interface ActivityFilter {
  level: string; // "" for all
  source: string; // "" for all
  text: string;
}

// Newest first, narrowed by level, source and text.
export function filterActivity(rows: readonly ActivityEntry[], f: ActivityFilter): ActivityEntry[] {
  const q = f.text.trim().toLowerCase();
  const out: ActivityEntry[] = [];
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i];
    if (f.level && r.level !== f.level) continue;
    if (f.source && r.source !== f.source) continue;
    if (q && !r.text.toLowerCase().includes(q)) continue;
    out.push(r);
  }
  return out;
}

export interface FoldedEntry extends ActivityEntry {
  times: number; // how many consecutive rows it stands for
}

// Consecutive rows of the same source and text as one, which keeps the first
// row's id, time and level (the newest when the rows come newest first).
export function foldActivity(rows: readonly ActivityEntry[]): FoldedEntry[] {
  const out: FoldedEntry[] = [];
  for (const r of rows) {
    const last = out[out.length - 1];
    if (last && last.source === r.source && last.text === r.text) last.times++;
    else out.push({ ...r, times: 1 });
  }
  return out;
}

export function activityText(r: FoldedEntry): string {
  return r.times > 1 ? `${r.text} · ${countText(r.times, 'time')}` : r.text;
}

export function ActivityPage() {
  const list = useLoad(() => invoke<ActivityEntry[]>('list_activity', { limit: ACTIVITY_LIMIT }));
  const [filter, setFilter] = useState<ActivityFilter>({ level: '', source: '', text: '' });
  const rows = list.value ?? [];
  const levels = useMemo(() => [...new Set(['info', 'warn', 'error', ...rows.map((r) => r.level)])], [rows]);
  const sources = useMemo(() => [...new Set(rows.map((r) => r.source))].sort(), [rows]);
  const matched = useMemo(() => filterActivity(rows, filter), [rows, filter]);
  const shown = useMemo(() => foldActivity(matched), [matched]);
  return (
    <div className="page">
      <h1>Activity</h1>
      <div className="row">
        <label>
          Level
          <select value={filter.level} onChange={(e) => setFilter({ ...filter, level: e.target.value })}>
            <option value="">All</option>
            {levels.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Source
          <select value={filter.source} onChange={(e) => setFilter({ ...filter, source: e.target.value })}>
            <option value="">All</option>
            {sources.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <input
          aria-label="Search activity"
          placeholder="Search"
          value={filter.text}
          onChange={(e) => setFilter({ ...filter, text: e.target.value })}
        />
        <button onClick={list.reload}>Refresh</button>
        {/* Rows, not lines: a folded line stands for several. */}
        <span className="muted small" data-testid="activity-count">
          {numberText(matched.length)} of {numberText(rows.length)}
        </span>
      </div>
      <ErrorText error={list.error} />
      <VirtualList
        label="Activity log"
        items={shown}
        rowHeight={30}
        height="fill"
        rowKey={(r) => r.id}
        render={(r) => (
          <div className={`activity-row level-${r.level}`} title={activityText(r)}>
            <span className="muted small">{formatTime(r.at)}</span>
            <span className={`badge badge-${r.level}`}>{r.level}</span>
            <span className="badge">{r.source}</span>
            <span className="activity-text">{activityText(r)}</span>
          </div>
        )}
      />
    </div>
  );
}
