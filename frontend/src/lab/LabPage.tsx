import { canChat } from '../ui/ModelPicker';
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { RemoteModel } from '../types';
import { Badge, ConfirmDialog, ErrorText, formatTime, useLoad } from '../ui/common';
import { cancelProbe, gradeKind, probeRun, startProbe, type LabResult, type LabSnapshot } from './lab';
import { useStore } from './store';
import './lab.css';
import { cutChars } from '../ui/text';

function GradeBadge({ grade }: { grade: string }) {
  return (
    <span data-testid="grade">
      <Badge kind={gradeKind(grade)}>{grade}</Badge>
    </span>
  );
}

// Tokens per second per model, one bar each, coloured by grade.
export function SpeedChart({ rows }: { rows: [string, LabResult][] }) {
  if (!rows.length) return null;
  const max = Math.max(1, ...rows.map(([, r]) => r.tokens_per_second));
  const bar = 22;
  const labelW = 180;
  const width = 640;
  return (
    <svg className="chart lab-chart" data-testid="speed-chart" viewBox={`0 0 ${width} ${rows.length * bar + 8}`} role="img" aria-label="Tokens per second by model">
      {rows.map(([model, r], i) => {
        const w = ((width - labelW - 70) * r.tokens_per_second) / max;
        return (
          <g key={model} transform={`translate(0 ${i * bar + 4})`}>
            <text className="tick" x={labelW - 6} y={bar / 2 + 3} textAnchor="end">
              {cutChars(model, 28)}
            </text>
            <rect className={`lab-bar grade-${/^[ABCF]$/.test(r.grade) ? r.grade : 'F'}`} x={labelW} y={3} width={Math.max(1, w)} height={bar - 6} rx={3} />
            <text className="tick" x={labelW + w + 6} y={bar / 2 + 3}>
              {r.tokens_per_second.toFixed(1)} tok/s
            </text>
          </g>
        );
      })}
    </svg>
  );
}

function ResultCells({ r }: { r: LabResult }) {
  return (
    <>
      <td>
        <GradeBadge grade={r.grade} />
      </td>
      <td>{r.tool_call}</td>
      <td>{r.tokens_per_second.toFixed(1)}</td>
      <td>{r.first_token ? `${r.first_token.toFixed(2)} s` : '—'}</td>
      <td>{r.context ? r.context.toLocaleString('en-US') : '—'}</td>
      <td className="small">{formatTime(r.tested)}</td>
    </>
  );
}

const HEAD = ['Model', 'Grade', 'Tool call', 'tok/s', 'First token', 'Context', 'Tested'];

function ResultHead() {
  return (
    <thead>
      <tr>
        {HEAD.map((h) => (
          <th key={h}>{h}</th>
        ))}
      </tr>
    </thead>
  );
}

export function LabPage() {
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const snap = useLoad(() => invoke<LabSnapshot>('lab_snapshot'));
  const run = useStore(probeRun);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [confirmClear, setConfirmClear] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [best, setBest] = useState<string | null>(null);
  const all = useMemo(() => (models.value ?? []).filter(canChat), [models.value]);
  const done = run?.outcomes.length ?? 0;

  // The grades change with every result of a run.
  const reloadSnap = snap.reload;
  useEffect(() => {
    if (done || run?.running === false) reloadSnap();
  }, [done, run?.running, reloadSnap]);

  const locals = useMemo(() => all.filter((m) => m.source === 'local').map((m) => m.id), [all]);
  const results = snap.value?.results;
  useEffect(() => {
    if (!locals.length) {
      setBest(null);
      return;
    }
    invoke<string | null>('lab_best_agent_model', { names: locals, preferred: [] }).then(setBest, () => setBest(null));
  }, [locals, results]);

  const rows = Object.entries(results ?? {});
  const toggle = (id: string) =>
    setChosen((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="page lab-page" data-testid="lab-page">
      <h1>Model lab</h1>
      <p className="muted">Probe models for tool calls and speed; each gets a grade for agent work.</p>
      <ErrorText error={models.error ?? snap.error ?? error} />
      <section className="card" aria-label="Probe">
        <h2>Models</h2>
        {all.length === 0 && !models.loading ? <p className="muted">No models are available.</p> : null}
        <div className="lab-models">
          {all.map((m) => (
            <label key={m.id} className="check">
              <input type="checkbox" checked={chosen.has(m.id)} onChange={() => toggle(m.id)} data-model={m.id} />
              {m.id}
            </label>
          ))}
        </div>
        <div className="row">
          <button disabled={!chosen.size || !!run?.running} onClick={() => startProbe(all.map((m) => m.id).filter((id) => chosen.has(id)))}>
            Probe
          </button>
          <button disabled={!run?.running} onClick={cancelProbe}>
            Cancel
          </button>
        </div>
        {run ? (
          <div className="lab-progress" data-testid="probe-progress">
            {run.running ? (
              <>
                <div>
                  Probing {Math.min(run.index + 1, run.total)} of {run.total}
                  {run.current ? <span className="muted"> · {run.current}</span> : null}
                </div>
                <progress max={run.total || 1} value={done} />
              </>
            ) : (
              <div className="muted">{run.cancelled ? 'Cancelled.' : run.error ? '' : 'Finished.'}</div>
            )}
            <ErrorText error={run.error} />
            <ul className="lab-outcomes">
              {run.outcomes.map((o, i) => (
                <li key={i}>
                  <strong>{o.model}</strong>{' '}
                  {'result' in o ? (
                    <>
                      <GradeBadge grade={o.result.grade} /> {o.result.tool_call}, {o.result.tokens_per_second.toFixed(1)} tok/s
                    </>
                  ) : (
                    <span className="error-text">{o.error}</span>
                  )}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
      </section>
      <section className="card" aria-label="Grades">
        <div className="row">
          <h2 className="grow">Grades</h2>
          <button className="danger" disabled={!rows.length && !snap.value?.history.length} onClick={() => setConfirmClear(true)}>
            Clear
          </button>
        </div>
        {best ? (
          <p data-testid="best-model">
            Recommended agent model: <strong>{best}</strong>
          </p>
        ) : null}
        {rows.length ? (
          <>
            <table className="table" data-testid="grades">
              <ResultHead />
              <tbody>
                {rows.map(([model, r]) => (
                  <tr key={model} data-model={model}>
                    <td>{model}</td>
                    <ResultCells r={r} />
                  </tr>
                ))}
              </tbody>
            </table>
            <SpeedChart rows={rows} />
          </>
        ) : (
          <p className="muted">No model has been probed yet.</p>
        )}
        {snap.value?.history.length ? (
          <details>
            <summary>History ({snap.value.history.length})</summary>
            <table className="table small">
              <ResultHead />
              <tbody>
                {snap.value.history.map((h, i) => (
                  <tr key={i}>
                    <td>{h.model}</td>
                    <ResultCells r={h.result} />
                  </tr>
                ))}
              </tbody>
            </table>
          </details>
        ) : null}
      </section>
      {confirmClear ? (
        <ConfirmDialog
          title="Clear the lab"
          message="Clear every grade and the whole history of the lab?"
          confirmLabel="Clear"
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            invoke('lab_clear').then(snap.reload, setError);
          }}
        />
      ) : null}
    </div>
  );
}
