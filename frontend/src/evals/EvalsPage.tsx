import { canChat } from '../ui/ModelPicker';
// Evaluations: run a suite's tasks against one agent and model, follow the
// run live, look back over the stored runs and compare two of them.
import { memo, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { Channel, invoke } from '../bridge/bridge';
import type { RemoteModel } from '../types';
import { Badge, ConfirmDialog, countText, ErrorText, formatTime, money, useLoad } from '../ui/common';
import { applyEvent, evalRequest, external, passRates, percent, seconds, startLive, tail, totalsText, type Live } from './evals';
import type { Comparison, EvalEvent, EvalRun, HarnessInfo, SuiteInfo } from './types';

// Bars from a zero line, positive up and negative down; `value` in any unit.
export const BarChart = memo(function BarChart(props: {
  label: string;
  bars: { key: string; label: string; value: number }[];
  format: (v: number) => string;
}) {
  const width = 24;
  const height = 120;
  const max = Math.max(1e-9, ...props.bars.map((b) => Math.abs(b.value)));
  const hasNegative = props.bars.some((b) => b.value < 0);
  const zero = hasNegative ? height / 2 : height;
  const scale = (hasNegative ? height / 2 : height) / max;
  return (
    <svg role="img" aria-label={props.label} width={Math.max(1, props.bars.length) * (width + 6)} height={height} className="chart">
      {props.bars.map((b, i) => {
        const h = Math.abs(b.value) * scale;
        return (
          <rect
            key={b.key}
            x={i * (width + 6)}
            y={b.value >= 0 ? zero - h : zero}
            width={width}
            height={Math.max(1, h)}
            className={b.value < 0 ? 'bar-down' : 'bar-up'}
          >
            <title>{`${b.label}: ${props.format(b.value)}`}</title>
          </rect>
        );
      })}
    </svg>
  );
});

function CompareView({ c }: { c: Comparison }) {
  return (
    <div className="compare">
      <p className="small">
        <strong>{c.a.label || c.a.model}</strong> ({formatTime(c.a.started_at)}) → <strong>{c.b.label || c.b.model}</strong> (
        {formatTime(c.b.started_at)}) · {c.regressions} regressed · {c.fixes} fixed · pass rate {percent(c.shared_pass_rate_a)} →{' '}
        {percent(c.shared_pass_rate_b)} · median {seconds(c.median_duration_a_ms)} → {seconds(c.median_duration_b_ms)} · tokens{' '}
        {c.tokens_delta >= 0 ? '+' : ''}
        {c.tokens_delta} · cost {c.cost_delta == null ? '—' : `${c.cost_delta >= 0 ? '+' : ''}${c.cost_delta.toFixed(4)}`}
      </p>
      <table className="table small">
        <thead>
          <tr>
            <th>Task</th>
            <th>Before</th>
            <th>After</th>
            <th>Change</th>
            <th>Duration</th>
          </tr>
        </thead>
        <tbody>
          {c.tasks.map((t) => (
            <tr key={t.task_id} className={`change-${t.change}`}>
              <td>{t.title || t.task_id}</td>
              <td>{t.a_status ?? '—'}</td>
              <td>{t.b_status ?? '—'}</td>
              <td>{t.change.replace('_', ' ')}</td>
              <td>{t.duration_delta_ms == null ? '—' : `${t.duration_delta_ms >= 0 ? '+' : ''}${seconds(t.duration_delta_ms)}`}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <BarChart
        label="Duration change per task"
        bars={c.tasks.filter((t) => t.duration_delta_ms != null).map((t) => ({ key: t.task_id, label: t.task_id, value: t.duration_delta_ms! }))}
        format={(v) => seconds(v)}
      />
    </div>
  );
}

// The stored runs, rendered again only when they or the chosen pair change.
const StoredRuns = memo(function StoredRuns(props: {
  runs: EvalRun[];
  pair: { a: string; b: string };
  onPair: Dispatch<SetStateAction<{ a: string; b: string }>>;
  onDelete: (run: EvalRun) => void;
}) {
  return (
    <table className="table small" aria-label="Stored runs">
      <tbody>
        {props.runs.map((r) => (
          <tr key={r.id}>
            <td>
              <input type="radio" name="eval-a" aria-label={`Baseline ${r.id}`} checked={props.pair.a === r.id} onChange={() => props.onPair((p) => ({ ...p, a: r.id }))} />
              <input type="radio" name="eval-b" aria-label={`Compare ${r.id}`} checked={props.pair.b === r.id} onChange={() => props.onPair((p) => ({ ...p, b: r.id }))} />
            </td>
            <td>
              {r.label || r.model} <span className="muted">{r.suite}</span>
              {r.state !== 'done' ? <Badge kind="warn">{r.state}</Badge> : null}
            </td>
            <td>{formatTime(r.started_at)}</td>
            <td>{totalsText(r.totals)}</td>
            <td>
              <button className="danger small" onClick={() => props.onDelete(r)}>
                Delete
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
});

export function EvalsPage() {
  const [extra, setExtra] = useState<string | null>(null);
  const suites = useLoad(() => invoke<SuiteInfo[]>('eval_suites', extra ? { path: extra } : {}), [extra]);
  const runs = useLoad(() => invoke<EvalRun[]>('eval_list'));
  const harnesses = useLoad(() => invoke<HarnessInfo[]>('agent_harnesses'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [source, setSource] = useState('core');
  const [ticked, setTicked] = useState<Set<string> | null>(null);
  const [harness, setHarness] = useState('vessric');
  const [model, setModel] = useState('');
  const [label, setLabel] = useState('');
  const [live, setLive] = useState<Live | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [toDelete, setToDelete] = useState<EvalRun | null>(null);
  const [pair, setPair] = useState<{ a: string; b: string }>({ a: '', b: '' });
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const channel = useRef<Channel<EvalEvent> | null>(null);

  useEffect(() => () => channel.current?.close(), []);
  const suite = suites.value?.find((s) => s.source === source && !s.error) ?? suites.value?.find((s) => !s.error);
  const taskIds = suite ? suite.tasks.map((t) => t.id).filter((id) => ticked?.has(id) ?? true) : [];
  const running = live !== null && !live.finished;

  const openFile = async () => {
    try {
      const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
        options: { directory: false, multiple: false, title: 'Open a suite file', filters: [{ name: 'Suite', extensions: ['json'] }] },
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      setExtra(path);
      setSource(path);
      setTicked(null);
    } catch (e) {
      setError(e);
    }
  };

  const start = async () => {
    if (!suite) return;
    setError(null);
    channel.current?.close();
    const fresh = startLive(suite, taskIds);
    setLive(fresh);
    const ch = new Channel<EvalEvent>((event) => {
      setLive((l) => (l ? applyEvent(l, event) : l));
      if (event.type === 'finished') {
        runs.reload();
        ch.close();
      }
    });
    channel.current = ch;
    try {
      await invoke<string>('eval_start', { req: evalRequest(suite, taskIds, harness, model.trim(), label.trim()), onEvent: ch });
    } catch (e) {
      ch.close();
      setLive(null);
      setError(e);
    }
  };

  const stop = async () => {
    if (live?.run) await invoke('eval_stop', { id: live.run.id }).catch(setError);
  };

  const remove = async (run: EvalRun) => {
    setToDelete(null);
    try {
      await invoke('eval_delete', { id: run.id });
      runs.reload();
    } catch (e) {
      setError(e);
    }
  };

  const compare = async () => {
    setComparison(null);
    try {
      setComparison(await invoke<Comparison>('eval_compare', pair));
    } catch (e) {
      setError(e);
    }
  };

  const chosenHarness = harness;
  const stored = useMemo(() => runs.value ?? [], [runs.value]);
  const suiteName = suite?.name;
  const rateBars = useMemo(
    () => (suiteName ? passRates(stored, suiteName).map((r) => ({ key: r.id, label: r.label, value: r.rate })) : []),
    [stored, suiteName],
  );
  return (
    <div className="page evals">
      <h1>Evaluations</h1>
      <ErrorText error={suites.error} />
      <div className="row">
        <label>
          Suite{' '}
          <select aria-label="Suite" value={suite?.source ?? ''} onChange={(e) => (setSource(e.target.value), setTicked(null))}>
            {(suites.value ?? [])
              .filter((s) => !s.error)
              .map((s) => (
                <option key={s.source} value={s.source}>
                  {s.name} v{s.version} ({countText(s.tasks.length, 'task')})
                </option>
              ))}
          </select>
        </label>
        <button onClick={() => void openFile()}>Open suite file…</button>
      </div>
      {(suites.value ?? [])
        .filter((s) => s.error)
        .map((s) => (
          <p key={s.source} className="error" role="alert">
            {s.source}: {s.error}
          </p>
        ))}
      {suite ? (
        <ul className="task-list small" aria-label="Tasks">
          {suite.tasks.map((t) => (
            <li key={t.id}>
              <label>
                <input
                  type="checkbox"
                  checked={ticked?.has(t.id) ?? true}
                  onChange={() =>
                    setTicked((old) => {
                      const next = new Set(old ?? suite.tasks.map((x) => x.id));
                      if (next.has(t.id)) next.delete(t.id);
                      else next.add(t.id);
                      return next;
                    })
                  }
                />{' '}
                <code>{t.id}</code> {t.title}
              </label>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="row">
        <label>
          Agent{' '}
          <select aria-label="Agent" value={chosenHarness} onChange={(e) => setHarness(e.target.value)}>
            {(harnesses.value ?? [{ harness: 'vessric', name: 'Built-in agent', installed: true, path: null }]).map((h) => (
              <option key={h.harness} value={h.harness} disabled={!h.installed}>
                {h.name}
                {h.installed ? '' : ' (not installed)'}
              </option>
            ))}
          </select>
        </label>
        <label>
          Model{' '}
          <select aria-label="Model" value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">{external(chosenHarness) ? 'The agent’s own default' : 'Pick a model'}</option>
            {(models.value ?? []).filter(canChat).map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Label <input aria-label="Label" value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <button disabled={running || !suite || taskIds.length === 0} onClick={() => void start()}>
          Start
        </button>
        <button disabled={!running || !live?.run} onClick={() => void stop()}>
          Stop
        </button>
      </div>
      {external(chosenHarness) ? (
        <p className="small warn">This agent runs its own commands itself; they are not sandboxed.</p>
      ) : null}
      <ErrorText error={error} />

      {live ? (
        <div className="live">
          <table className="table small" aria-label="Live run">
            <thead>
              <tr>
                <th>Task</th>
                <th>Status</th>
                <th>Duration</th>
                <th>Steps</th>
                <th>Tokens</th>
                <th>Cost</th>
                <th>Stage</th>
                <th>Check output</th>
              </tr>
            </thead>
            <tbody>
              {live.rows.map((r) => (
                <tr key={r.task_id} className={`status-${r.result?.status ?? r.state}`}>
                  <td>{r.title || r.task_id}</td>
                  <td>{r.result?.status ?? r.state}</td>
                  <td>{r.result ? seconds(r.result.duration_ms) : ''}</td>
                  <td>{r.result?.steps ?? ''}</td>
                  <td>{r.result ? r.result.input_tokens + r.result.output_tokens : ''}</td>
                  <td>{r.result ? money(r.result.cost) : ''}</td>
                  <td>{r.result?.stage ?? ''}</td>
                  <td>
                    {r.result?.error ? <div className="error">{r.result.error}</div> : null}
                    {r.result?.check_output ? <pre className="check-tail">{tail(r.result.check_output)}</pre> : null}
                    {r.result?.workspace ? <code className="muted">{r.result.workspace}</code> : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {live.finished && live.run ? <p aria-label="Totals">{totalsText(live.run.totals)}</p> : null}
        </div>
      ) : null}

      <h2>Stored runs</h2>
      {rateBars.length ? <BarChart label="Pass rate per run" bars={rateBars} format={percent} /> : null}
      {stored.length === 0 && !runs.loading ? <p className="muted">No evaluation runs yet.</p> : null}
      <StoredRuns runs={stored} pair={pair} onPair={setPair} onDelete={setToDelete} />
      <button disabled={!pair.a || !pair.b || pair.a === pair.b} onClick={() => void compare()}>
        Compare
      </button>
      {comparison ? <CompareView c={comparison} /> : null}
      {toDelete ? (
        <ConfirmDialog
          title="Delete run"
          message={`Delete the run ${toDelete.label || toDelete.model} of ${formatTime(toDelete.started_at)}?`}
          confirmLabel="Delete"
          onConfirm={() => void remove(toDelete)}
          onCancel={() => setToDelete(null)}
        />
      ) : null}
    </div>
  );
}
