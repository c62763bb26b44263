import { moneyText } from '../chat/logic';
import type { DayRow } from '../types';

export type ChartMetric = 'cost' | 'tokens';

export function dayValue(d: DayRow, metric: ChartMetric): number {
  return metric === 'cost' ? d.totals.cost + d.totals.api_equivalent : d.totals.tokens;
}

// The view a page opens on: cost when anything was priced, else tokens.
export function initialMetric(days: readonly DayRow[]): ChartMetric {
  return days.some((d) => dayValue(d, 'cost') > 0) ? 'cost' : 'tokens';
}

export function axisText(v: number, metric: ChartMetric): string {
  if (metric === 'cost') return moneyText(v);
  if (v >= 1e6) return `${+(v / 1e6).toFixed(1)}M`;
  if (v >= 1e3) return `${+(v / 1e3).toFixed(1)}k`;
  return `${Math.round(v)}`;
}

// What an empty chart says instead of drawing nothing.
export function emptyText(days: readonly DayRow[], metric: ChartMetric): string | null {
  if (days.some((d) => dayValue(d, metric) > 0)) return null;
  if (metric === 'tokens') return 'No model calls in these days.';
  return days.some((d) => d.totals.unpriced > 0)
    ? 'Nothing is priced in these days: the calls made have no price set. See the token view, or set prices below.'
    : 'No cost in these days.';
}

// One bar per day, drawn as SVG over the card's width, with the day under
// each other bar and the values at the side.
export function DayChart({ days, metric }: { days: readonly DayRow[]; metric: ChartMetric }) {
  const W = 900;
  const H = 180;
  const left = 64;
  const right = 12;
  const top = 10;
  const max = Math.max(0, ...days.map((d) => dayValue(d, metric)));
  const bw = days.length ? (W - left - right) / days.length : 0;
  const empty = emptyText(days, metric);
  const ticks = max > 0 ? [max, max / 2, 0] : [0];
  return (
    <>
      <svg
        className="chart"
        data-testid="usage-chart"
        viewBox={`0 0 ${W} ${H + 24}`}
        preserveAspectRatio="xMidYMid meet"
        role="img"
        aria-label={`${metric === 'cost' ? 'Cost' : 'Tokens'} per day, last ${days.length} days`}
      >
        {ticks.map((v) => {
          const y = max > 0 ? H - (v / max) * (H - top) : H;
          return (
            <g key={v}>
              <line x1={left} y1={y} x2={W - right} y2={y} className={v === 0 ? 'axis' : 'grid'} />
              <text x={left - 6} y={y + 4} textAnchor="end" className="tick" data-testid="chart-tick">
                {axisText(v, metric)}
              </text>
            </g>
          );
        })}
        {days.map((d, i) => {
          const v = dayValue(d, metric);
          const h = max > 0 ? (v / max) * (H - top) : 0;
          const x = left + i * bw + 2;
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
      {empty ? (
        <p className="muted" data-testid="chart-empty">
          {empty}
        </p>
      ) : null}
    </>
  );
}
