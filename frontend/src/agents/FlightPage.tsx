import { invoke } from '../bridge/bridge';
import { ErrorText, useLoad } from '../ui/common';
import type { Flight } from './records';

// A run's timeline: steps on a time axis, tool steps as bars of their length.
export function FlightPage({ runId }: { runId: string }) {
  const flight = useLoad(() => invoke<Flight>('agent_flight', { id: runId }), [runId]);
  const f = flight.value;
  const span = Math.max(1, f?.duration_ms ?? 1);
  return (
    <div className="page">
      <h1>Timeline</h1>
      <ErrorText error={flight.error} />
      {f ? (
        <>
          <p className="muted">
            {f.totals.tool_calls} tool calls ({f.totals.failed_tools} failed) · {f.totals.files} files ·{' '}
            {f.totals.input_tokens} in / {f.totals.output_tokens} out tokens · cost{' '}
            {f.totals.cost == null ? 'unknown' : f.totals.cost.toFixed(4)}
            {f.totals.cost_partial ? ' (partial)' : ''}
          </p>
          <ol className="cards">
            {f.steps.map((s) => (
              <li
                key={s.index}
                className={`card flight-${s.kind}${s.ok === false ? ' flight-failed' : ''}`}
                data-testid="flight-step"
                data-first-failure={s.index === f.first_failure ? 'true' : undefined}
                data-slowest={s.index === f.slowest ? 'true' : undefined}
              >
                <div className="row">
                  <span className="muted small">+{(s.offset_ms / 1000).toFixed(1)} s</span>
                  <span className="grow">{s.label}</span>
                  <span className="muted small">
                    {s.files_so_far} files · {s.input_tokens_so_far + s.output_tokens_so_far} tokens · {s.stage}
                  </span>
                </div>
                {s.duration_ms != null ? (
                  <div
                    className="flight-bar"
                    style={{ marginLeft: `${(100 * s.offset_ms) / span}%`, width: `${Math.max(0.5, (100 * s.duration_ms) / span)}%` }}
                  />
                ) : null}
                {s.detail ? <pre className="small">{s.detail}</pre> : null}
              </li>
            ))}
          </ol>
        </>
      ) : null}
    </div>
  );
}
