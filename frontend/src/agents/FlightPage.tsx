import { useMemo, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { countText, durationText, ErrorText, money, numberText, useLoad } from '../ui/common';
import type { Flight, FlightStep } from './records';
import { cutChars } from '../ui/text';

// The picture's columns, in SVG units: labels, the time axis, then the
// running files, tokens and cost.
const ROW = 22;
const AXIS = 26;
const LABEL_W = 260;
const TIME_W = 520;
const SIDE_W = 96;
const SIDES = 3;
const WIDTH = LABEL_W + TIME_W + SIDES * SIDE_W;
const LABEL_CHARS = 38;

// Axis ticks at a round step (1, 2 or 5 times a power of ten ms), at most
// `most` of them after 0.
export function ticks(spanMs: number, most = 8): number[] {
  const span = Math.max(1, spanMs);
  let step = 1;
  for (let p = 1; ; p *= 10) {
    const s = [p, 2 * p, 5 * p].find((c) => span / c <= most);
    if (s) {
      step = s;
      break;
    }
  }
  const out: number[] = [];
  for (let t = 0; t <= span; t += step) out.push(t);
  return out;
}

// A small bar with its value, in one side column.
function SideBar(props: { column: number; value: number; of: number; text: string }) {
  const x = LABEL_W + TIME_W + props.column * SIDE_W + 6;
  const w = props.of > 0 ? Math.max(1, ((SIDE_W - 12) * props.value) / props.of) : 0;
  return (
    <g className="flight-side">
      <rect x={x} y={ROW - 6} width={w} height={3} className="flight-side-bar" />
      <text x={x} y={ROW - 9} className="flight-side-text">
        {props.text}
      </text>
    </g>
  );
}

function StepRow(props: {
  step: FlightStep;
  y: number;
  x: (ms: number) => number;
  totals: Flight['totals'];
  firstFailure: boolean;
  slowest: boolean;
  selected: boolean;
  onSelect: () => void;
}) {
  const { step: s, x } = props;
  const failed = s.ok === false;
  const tokens = s.input_tokens_so_far + s.output_tokens_so_far;
  const allTokens = props.totals.input_tokens + props.totals.output_tokens;
  const mid = ROW / 2;
  const classes = ['flight-step', `flight-${s.kind}`];
  if (failed) classes.push('flight-failed');
  if (props.firstFailure) classes.push('flight-first-failure');
  if (props.slowest) classes.push('flight-slowest');
  if (props.selected) classes.push('flight-selected');
  const tag = props.firstFailure ? 'first failure' : props.slowest ? 'slowest' : null;
  const end = s.duration_ms != null ? x(s.offset_ms + s.duration_ms) : x(s.offset_ms);
  return (
    <g
      className={classes.join(' ')}
      transform={`translate(0 ${props.y})`}
      data-testid="flight-step"
      data-kind={s.kind}
      data-first-failure={props.firstFailure ? 'true' : undefined}
      data-slowest={props.slowest ? 'true' : undefined}
      onClick={props.onSelect}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          props.onSelect();
        }
      }}
      tabIndex={0}
      role="button"
      aria-pressed={props.selected}
    >
      <title>{`${s.label} · +${durationText(s.offset_ms)}${s.duration_ms != null ? ` · ${durationText(s.duration_ms)}` : ''} · ${s.stage}`}</title>
      <rect className="flight-row" x={0} y={0} width={WIDTH} height={ROW} />
      <text x={4} y={mid + 4} className="flight-label">
        {cutChars(s.label, LABEL_CHARS)}
      </text>
      {s.duration_ms != null ? (
        <rect className="flight-bar" x={x(s.offset_ms)} y={mid - 5} width={Math.max(2, end - x(s.offset_ms))} height={10} rx={2} />
      ) : s.kind === 'tool' ? (
        // A call that never got its result: an open bar end.
        <path className="flight-open" d={`M${x(s.offset_ms)} ${mid - 5} v10 h6`} />
      ) : (
        <circle className="flight-dot" cx={x(s.offset_ms)} cy={mid} r={4} />
      )}
      {failed ? (
        <path className="flight-cross" d={`M${end + 6} ${mid - 4} l8 8 M${end + 14} ${mid - 4} l-8 8`} />
      ) : null}
      {tag ? (
        <text x={end + (failed ? 20 : 6)} y={mid + 4} className="flight-tag">
          {tag}
        </text>
      ) : null}
      <SideBar column={0} value={s.files_so_far} of={props.totals.files} text={countText(s.files_so_far, 'file')} />
      <SideBar column={1} value={tokens} of={allTokens} text={countText(tokens, 'token')} />
      <SideBar
        column={2}
        value={s.cost_so_far ?? 0}
        of={props.totals.cost ?? 0}
        text={money(s.cost_so_far)}
      />
    </g>
  );
}

// The timeline as a picture: steps on a time axis, tool steps as bars of
// their length, failures crossed out, the first failure and the slowest call
// marked, and the running files, tokens and cost beside each step.
export function FlightPicture({ flight }: { flight: Flight }) {
  const [selected, setSelected] = useState<number | null>(null);
  const span = flight.steps.reduce((m, s) => Math.max(m, s.offset_ms + (s.duration_ms ?? 0)), Math.max(1, flight.duration_ms));
  const x = (ms: number) => LABEL_W + 8 + ((TIME_W - 80) * ms) / span;
  const height = AXIS + flight.steps.length * ROW + 4;
  const chosen = selected == null ? null : flight.steps[selected];
  return (
    <>
      <svg
        className="flight-picture"
        data-testid="flight-picture"
        viewBox={`0 0 ${WIDTH} ${height}`}
        width="100%"
        role="img"
        aria-label="Timeline of the run"
      >
        <g className="flight-axis">
          {ticks(span).map((t) => (
            <g key={t}>
              <line x1={x(t)} x2={x(t)} y1={AXIS - 6} y2={height} className="flight-tick" />
              <text x={x(t)} y={AXIS - 10} textAnchor="middle">
                {durationText(t)}
              </text>
            </g>
          ))}
          {['files', 'tokens', 'cost'].map((name, i) => (
            <text key={name} x={LABEL_W + TIME_W + i * SIDE_W + 6} y={AXIS - 10}>
              {name}
            </text>
          ))}
        </g>
        {flight.steps.map((s, i) => (
          <StepRow
            key={s.index}
            step={s}
            y={AXIS + i * ROW}
            x={x}
            totals={flight.totals}
            firstFailure={s.index === flight.first_failure}
            slowest={s.index === flight.slowest}
            selected={s.index === selected}
            onSelect={() => setSelected(s.index === selected ? null : s.index)}
          />
        ))}
      </svg>
      {chosen ? (
        <section className="card" data-testid="flight-detail">
          <h2>{chosen.label}</h2>
          <p className="muted small">
            +{durationText(chosen.offset_ms)}
            {chosen.duration_ms != null ? ` · took ${durationText(chosen.duration_ms)}` : ''} · {chosen.stage}
            {chosen.ok === false ? ' · failed' : ''}
          </p>
          {chosen.detail ? <pre className="small">{chosen.detail}</pre> : null}
        </section>
      ) : null}
    </>
  );
}

export function totalsText(f: Flight): string {
  const t = f.totals;
  return (
    `${countText(f.steps.length, 'step')} in ${durationText(f.duration_ms)} · ` +
    `${countText(t.tool_calls, 'tool call')} (${t.failed_tools} failed) · ${countText(t.files, 'file')} · ` +
    `${countText(t.input_tokens, 'token')} in / ${numberText(t.output_tokens)} out · cost ${money(t.cost, t.cost_partial)}`
  );
}

// Labels are one line of plain text: the model's Markdown back-ticks go.
function plainSteps(f: Flight | null | undefined): Flight | null {
  return f ? { ...f, steps: f.steps.map((s) => ({ ...s, label: s.label.replaceAll('`', '') })) } : null;
}

// A run's timeline with its totals.
export function FlightPage({ runId }: { runId: string }) {
  const flight = useLoad(() => invoke<Flight>('agent_flight', { id: runId }), [runId]);
  const f = useMemo(() => plainSteps(flight.value), [flight.value]);
  return (
    <div className="page">
      <h1>Timeline</h1>
      <ErrorText error={flight.error} />
      {f ? (
        <>
          <p className="muted" data-testid="flight-totals">
            {totalsText(f)}
          </p>
          {f.steps.length ? <FlightPicture flight={f} /> : <p className="muted">This run recorded no steps.</p>}
        </>
      ) : null}
    </div>
  );
}
