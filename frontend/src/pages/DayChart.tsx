import type { DayRow } from '../types';

export type ChartMetric = 'cost' | 'tokens';

export function dayValue(d: DayRow, metric: ChartMetric): number {
  return metric === 'cost' ? d.totals.cost + d.totals.api_equivalent : d.totals.tokens;
}

// One bar per day, drawn as SVG.
export function DayChart({ days, metric }: { days: readonly DayRow[]; metric: ChartMetric }) {
  const W = 560;
  const H = 160;
  const pad = 20;
  const max = Math.max(0, ...days.map((d) => dayValue(d, metric)));
  const bw = days.length ? (W - pad * 2) / days.length : 0;
  return (
    <svg
      className="chart"
      data-testid="usage-chart"
      viewBox={`0 0 ${W} ${H + 24}`}
      role="img"
      aria-label={`${metric === 'cost' ? 'Cost' : 'Tokens'} per day, last ${days.length} days`}
    >
      <line x1={pad} y1={H} x2={W - pad} y2={H} className="axis" />
      {days.map((d, i) => {
        const v = dayValue(d, metric);
        const h = max > 0 ? (v / max) * (H - pad) : 0;
        const x = pad + i * bw + 2;
        return (
          <g key={d.day}>
            <rect x={x} y={H - h} width={Math.max(1, bw - 4)} height={h} className="bar">
              <title>{`${d.day}: ${d.totals.label}`}</title>
            </rect>
            {i % 2 === days.length % 2 ? null : (
              <text x={x + (bw - 4) / 2} y={H + 16} textAnchor="middle" className="tick">
                {d.day.slice(5)}
              </text>
            )}
          </g>
        );
      })}
    </svg>
  );
}
