import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { EvalTaskDialog } from '../evals/EvalTaskDialog';
import { ContextPicture, LaunchNotes, UndoWarning } from '../harness/ExternalRun';
import { ACCESS_LEVELS, HARNESSES, accessLabel, type ContextEvent } from '../harness/harness';
import { Markdown } from '../markdown/Markdown';
import { PreviewPane } from '../preview/PreviewPane';
import { ShipDialog } from '../ship/ShipDialog';
import { navigate } from '../router';
import { Badge, countText, ErrorText, numberText, useLoad } from '../ui/common';
import { stateKind, stateText } from '../ui/states';
import type { Access, AgentSessionSummary } from './records';
import { DiffText } from './DiffText';
import { runFeed, useFeedView } from './runFeeds';
import { RunLog, type AgentEvent, type LogBlock, type LogRow, type LogView } from './runLog';

export const RUN_POLL_MS = 1000;
export const STAGES = ['planned', 'changed', 'built', 'tested', 'verified'] as const;

interface AgentSession {
  summary: AgentSessionSummary;
  events: { at: string; event: AgentEvent }[];
  changed_files: string[];
  meter: { stage: string; stale: boolean; evidence: { kind: string; label: string; ok: boolean; stale: boolean }[] };
}

interface UndoReport {
  restored: string[];
  deleted: string[];
  errors: string[];
}

export function isLive(state: string | undefined): boolean {
  return state === 'running' || state === 'waiting_approval';
}

// How a denied call's result begins; the model is told more than the user.
const DENIED = 'The user denied this action.';

function isDenial(result: AgentEvent): boolean {
  return !result.ok && String(result.summary ?? '').startsWith(DENIED);
}

function resultSummary(result: AgentEvent): string {
  return isDenial(result) ? 'You denied this.' : String(result.summary ?? '');
}

function ResultView({ result }: { result: AgentEvent }) {
  return (
    <details>
      <summary>
        <Badge kind={result.ok ? 'ok' : 'error'}>{result.ok ? 'Done' : 'Failed'}</Badge> {resultSummary(result)}
      </summary>
      <pre>{String(result.output)}</pre>
    </details>
  );
}

function EventView({ event, result, answer }: { event: AgentEvent; result?: AgentEvent; answer?: AgentEvent }) {
  switch (event.type) {
    case 'status':
      return <Badge kind={stateKind(String(event.state))}>{stateText(String(event.state))}</Badge>;
    case 'thinking':
      return (
        <details>
          <summary>Thinking</summary>
          <pre>{String(event.text)}</pre>
        </details>
      );
    case 'assistant_text':
      return <Markdown text={String(event.text)} />;
    case 'tool_call':
      return (
        <div>
          <code>
            {String(event.name)} {String(event.summary ?? '')}
          </code>
          {result ? <ResultView result={result} /> : null}
        </div>
      );
    case 'tool_result':
      return null; // shown under its call
    case 'approval_request': {
      const denied = answer?.allowed === false;
      return (
        <div>
          <div>Approval asked for {String(event.tool)}</div>
          {answer ? (
            <Badge kind={denied ? 'error' : 'ok'}>{denied ? 'You denied this.' : 'Allowed'}</Badge>
          ) : (
            <Badge kind="warn">Waiting for you</Badge>
          )}
          {result && !(denied && isDenial(result)) ? <ResultView result={result} /> : null}
        </div>
      );
    }
    case 'file_changed':
      return (
        <span>
          {String(event.kind)} <code>{String(event.path)}</code>
        </span>
      );
    case 'context': {
      if (Array.isArray(event.items)) return <ContextPicture event={event as unknown as ContextEvent} />;
      const total = Number(event.total) || 0;
      const window = Number(event.window) || 0;
      return (
        <div className="muted">
          Context ≈{countText(total, 'token')}{window ? ` of ${numberText(window)}` : ''}
          {window ? (
            <div className="context-bar" title={`${numberText(total)} of ${countText(window, 'token')}`}>
              <div style={{ width: `${Math.min(100, (100 * total) / window)}%` }} />
            </div>
          ) : null}
          {event.note ? <div className="small">{String(event.note)}</div> : null}
        </div>
      );
    }
    case 'error':
      return <p className="error">{String(event.message)}</p>;
    case 'done':
      return <Markdown text={String(event.summary ?? '')} />;
    default:
      return <span>{String(event.text ?? '')}</span>;
  }
}

interface ThreadInfo {
  branch: string;
  root: string;
  removed: boolean;
}
interface RemoveOutcome {
  removed: boolean;
  dirty: boolean;
  message: string;
}

// The run's own copy: where it is, and removing it (forced only after the
// user saw that it holds unshipped changes).
function CopyPanel({ runId }: { runId: string }) {
  const info = useLoad(() => invoke<ThreadInfo | null>('thread_info', { runId }), [runId]);
  const [outcome, setOutcome] = useState<RemoveOutcome | null>(null);
  const [error, setError] = useState<unknown>(null);
  const remove = async (force: boolean) => {
    setError(null);
    try {
      setOutcome(await invoke<RemoveOutcome>('thread_remove', { runId, force }));
      info.reload();
    } catch (e) {
      setError(e);
    }
  };
  const t = info.value;
  if (!t) return null;
  return (
    <section className="card">
      <h2>Own copy</h2>
      <p className="muted small">
        Branch <code>{t.branch}</code> in <code>{t.root}</code>
        {t.removed ? ' (removed)' : ''}
      </p>
      {!t.removed ? <button onClick={() => void remove(false)}>Remove copy</button> : null}
      {outcome ? <p>{outcome.message}</p> : null}
      {outcome?.dirty ? (
        <button className="danger" onClick={() => void remove(true)}>
          Remove anyway
        </button>
      ) : null}
      <ErrorText error={error} />
    </section>
  );
}

// One row of the log, drawn again only when its call's result arrives.
const EventRow = memo(
  function EventRow({ row }: { row: LogRow }) {
    return (
      <li className="card" data-testid="run-event" data-type={row.event.type}>
        <EventView event={row.event} result={row.result} answer={row.answer} />
      </li>
    );
  },
  (a, b) => a.row.event === b.row.event && a.row.result === b.row.result && a.row.answer === b.row.answer,
);

// One block of the log: a block is replaced only when a row joins it or one
// of its calls gets its result, so appending leaves the earlier blocks alone.
const EventBlock = memo(function EventBlock({ block }: { block: LogBlock }) {
  return block.rows.map((row) => <EventRow key={row.index} row={row} />);
});

// Events after which the run's meter or summary may have moved: read at once
// when the state may have changed, otherwise at most once a poll period.
const STATE_EVENTS = new Set(['status', 'done', 'error']);
const METER_EVENTS = new Set(['tool_result', 'file_changed', 'note', 'approval_resolved']);

// Reads the run again, one read at a time: `now` at once (after the read in
// flight), `soon` within a period at the latest.
class Rereader {
  private busy = false;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;
  constructor(
    private read: () => Promise<unknown>,
    private gap: number,
  ) {}
  now = (): void => {
    if (this.stopped) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.busy) {
      this.again = true;
      return;
    }
    this.busy = true;
    void this.read().finally(() => {
      this.busy = false;
      if (this.again) {
        this.again = false;
        this.now();
      }
    });
  };
  soon = (): void => {
    if (!this.stopped && !this.timer) this.timer = setTimeout(this.now, this.gap);
  };
  stop = (): void => {
    this.stopped = true;
    clearTimeout(this.timer);
  };
}

// One run. A run started from this window follows its channel's events, kept
// in the application-wide feed; any other is read with `agent_get` once a
// second while it works. Summary, stage and changed files are always what
// `agent_get` answers.
export function RunPage({ runId }: { runId: string }) {
  const [feed] = useState(() => runFeed(runId));
  const fed = useFeedView(feed);
  const polledLog = useRef(new RunLog());
  const [polled, setPolled] = useState<LogView | null>(null);
  const [run, setRun] = useState<AgentSession | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [undo, setUndo] = useState<UndoReport | null>(null);
  const [instruction, setInstruction] = useState('');
  const [nextAccess, setNextAccess] = useState<Access | ''>('');
  const [nextHarness, setNextHarness] = useState('');
  const [nextModel, setNextModel] = useState('');
  const [dialog, setDialog] = useState<'ship' | 'preview' | 'eval-task' | null>(null);
  const [shippable, setShippable] = useState(false);

  const load = useCallback(async () => {
    try {
      const got = await invoke<AgentSession | null>('agent_get', { id: runId });
      setRun(got);
      if (got && !feed) {
        // The log only grows; a shorter one starts the fold again.
        if (got.events.length < polledLog.current.get().count) polledLog.current = new RunLog();
        polledLog.current.append(got.events.slice(polledLog.current.get().count).map((r) => r.event));
        setPolled(polledLog.current.get());
      }
      return got;
    } catch (e) {
      setError(e);
      return null;
    }
  }, [runId, feed]);

  useEffect(() => {
    if (feed) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      const got = await load();
      if (!stopped && isLive(got?.summary.state)) timer = setTimeout(() => void tick(), RUN_POLL_MS);
    };
    void tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [load, feed]);

  const rereader = useRef<Rereader | null>(null);
  const seen = useRef(0);
  useEffect(() => {
    if (!feed) return;
    const r = new Rereader(load, RUN_POLL_MS);
    rereader.current = r;
    seen.current = feed.log.get().count;
    r.now();
    return r.stop;
  }, [feed, load]);
  const count = fed?.count ?? 0;
  useEffect(() => {
    if (!feed || count <= seen.current) return;
    const fresh = feed.log.since(seen.current);
    seen.current = count;
    if (fresh.some((e) => STATE_EVENTS.has(e.type))) rereader.current?.now();
    else if (fresh.some((e) => METER_EVENTS.has(e.type))) rereader.current?.soon();
  }, [feed, count]);

  const projectPath = run?.summary.project_path;
  useEffect(() => {
    let live = true;
    setShippable(false);
    if (projectPath)
      invoke<boolean>('ship_is_repo', { projectPath }).then(
        (yes) => live && setShippable(yes === true),
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, [projectPath]);

  const act = async (cmd: string, args: Record<string, unknown>, after?: (answer: unknown) => void) => {
    setError(null);
    try {
      const answer = await invoke(cmd, args);
      after?.(answer);
    } catch (e) {
      setError(e);
    }
    await load();
  };

  if (!run)
    return (
      <div className="page">
        <h1>Run</h1>
        <ErrorText error={error} />
      </div>
    );
  const log = fed ?? polled;
  const stage = run.meter.stage;
  const live = isLive(run.summary.state);
  const notes = log?.notes ?? [];
  return (
    <div className="page">
      <h1>Run</h1>
      <p>
        <strong>{run.summary.objective}</strong> <Badge kind={stateKind(run.summary.state)}>{stateText(run.summary.state)}</Badge>
      </p>
      <ol className="row" data-testid="run-stage" data-stage={stage}>
        {STAGES.map((s) => (
          <li key={s} className={s === stage ? 'badge badge-ok' : 'badge'}>
            {s}
            {s === stage && run.meter.stale ? ' (stale)' : ''}
          </li>
        ))}
      </ol>
      <ErrorText error={error} />
      <div className="row wrap">
        {live ? (
          <button data-testid="run-stop" onClick={() => void act('agent_stop', { id: runId })}>
            Stop
          </button>
        ) : null}
        <button data-testid="run-undo-all" onClick={() => void act('agent_undo_all', { id: runId }, (a) => setUndo(a as UndoReport))}>
          Undo all
        </button>
        <UndoWarning notes={notes} />
        {!live ? (
          <button onClick={() => void act('agent_resume', { id: runId }, (id) => navigate(`/agents?id=${String(id)}`))}>Resume</button>
        ) : null}
        <button onClick={() => navigate(`/review?run=${encodeURIComponent(runId)}`)}>Review changes</button>
        <button onClick={() => navigate(`/flight?run=${encodeURIComponent(runId)}`)}>Timeline</button>
        <button disabled={!shippable} onClick={() => setDialog('ship')}>
          Ship
        </button>
        <button onClick={() => setDialog('preview')}>Preview</button>
        <button
          onClick={() =>
            navigate(`/terminal?${new URLSearchParams({ project: run.summary.project_path, run: runId }).toString()}`)
          }
        >
          Terminal
        </button>
        {!live ? <button onClick={() => setDialog('eval-task')}>Make an eval task</button> : null}
      </div>
      {dialog === 'ship' ? <ShipDialog projectPath={run.summary.project_path} runId={runId} onClose={() => setDialog(null)} /> : null}
      {dialog === 'preview' ? (
        <div className="modal-backdrop">
          <div className="modal preview-modal" role="dialog" aria-modal="true" aria-label="Preview">
            <PreviewPane projectPath={run.summary.project_path} runId={runId} onClose={() => setDialog(null)} />
          </div>
        </div>
      ) : null}
      {dialog === 'eval-task' ? <EvalTaskDialog runId={runId} onClose={() => setDialog(null)} /> : null}
      <LaunchNotes notes={notes} />
      {undo ? (
        <p className="muted">
          Restored {countText(undo.restored.length, 'file')}, deleted {countText(undo.deleted.length, 'file')}
          {undo.errors.length ? `, ${undo.errors.join('; ')}` : ''}
        </p>
      ) : null}
      {(log?.open ?? []).map((a) => (
        <div key={String(a.approval_id)} className="card">
          <div>
            {String(a.tool)} asks to run
          </div>
          <DiffText text={String(a.preview)} />
          <button data-testid="approval-allow" onClick={() => void act('agent_approve', { id: runId, approvalId: a.approval_id, allow: true })}>
            Allow
          </button>
          <button data-testid="approval-deny" className="danger" onClick={() => void act('agent_approve', { id: runId, approvalId: a.approval_id, allow: false })}>
            Deny
          </button>
        </div>
      ))}
      <ol className="cards" data-testid="run-log" data-events={log?.count ?? 0}>
        {(log?.blocks ?? []).map((block, i) => (
          <EventBlock key={i} block={block} />
        ))}
      </ol>
      {!live ? (
        <form
          className="row"
          onSubmit={(ev) => {
            ev.preventDefault();
            void act(
              'agent_follow_up',
              {
                id: runId,
                instruction,
                ...(nextAccess ? { access: nextAccess } : {}),
                ...(nextHarness ? { harness: nextHarness } : {}),
                ...(nextModel.trim() ? { model: nextModel } : {}),
              },
              (id) => navigate(`/agents?id=${String(id)}`),
            );
          }}
        >
          <input className="grow" aria-label="Follow-up request" value={instruction} onChange={(ev) => setInstruction(ev.target.value)} />
          <select aria-label="Access of the follow-up" value={nextAccess} onChange={(ev) => setNextAccess(ev.target.value as Access | '')}>
            <option value="">same access</option>
            {ACCESS_LEVELS.map((a) => (
              <option key={a} value={a}>
                {accessLabel(a, nextHarness || run.summary.harness || 'vessric')}
              </option>
            ))}
          </select>
          <select aria-label="Agent of the follow-up" value={nextHarness} onChange={(ev) => setNextHarness(ev.target.value)}>
            <option value="">same agent</option>
            {HARNESSES.map((h) => (
              <option key={h.value} value={h.value}>
                {h.label}
              </option>
            ))}
          </select>
          <input aria-label="Model of the follow-up" placeholder="same model" value={nextModel} onChange={(ev) => setNextModel(ev.target.value)} />
          <button type="submit">Ask for changes</button>
        </form>
      ) : null}
      {run.changed_files.length ? (
        <section className="card">
          <h2>Changed files</h2>
          <ul>
            {run.changed_files.map((f) => (
              <li key={f}>
                <code>{f}</code>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {run.meter.evidence.length ? (
        <section className="card">
          <h2>Evidence</h2>
          <ul>
            {run.meter.evidence.map((e, i) => (
              <li key={i} className={e.stale ? 'muted' : undefined}>
                {e.kind}: {e.label} {e.ok ? '✓' : '✗'}
                {e.stale ? ' (stale)' : ''}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      <CopyPanel runId={runId} />
    </div>
  );
}
