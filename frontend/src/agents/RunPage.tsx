import { memo, useCallback, useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { EvalTaskDialog } from '../evals/EvalTaskDialog';
import { ContextPicture, LaunchNotes, UndoWarning } from '../harness/ExternalRun';
import { ACCESS_LEVELS, HARNESSES, accessLabel, isLaunchNote, type ContextEvent } from '../harness/harness';
import { Markdown } from '../markdown/Markdown';
import { PreviewPane } from '../preview/PreviewPane';
import { ShipDialog } from '../ship/ShipDialog';
import { navigate } from '../router';
import { Badge, ErrorText, useLoad } from '../ui/common';
import type { Access, AgentSessionSummary } from './records';
import { DiffText } from './ReviewPage';

export const RUN_POLL_MS = 1000;
export const STAGES = ['planned', 'changed', 'built', 'tested', 'verified'] as const;

export type AgentEvent = { type: string; [key: string]: unknown };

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

// The approval requests no `approval_resolved` has answered yet.
export function openApprovals(events: AgentEvent[]): AgentEvent[] {
  const answered = new Set(events.filter((e) => e.type === 'approval_resolved').map((e) => e.approval_id));
  return events.filter((e) => e.type === 'approval_request' && !answered.has(e.approval_id));
}

function EventView({ event, result }: { event: AgentEvent; result?: AgentEvent }) {
  switch (event.type) {
    case 'status':
      return <Badge kind="ok">{String(event.state)}</Badge>;
    case 'thinking':
      return (
        <details>
          <summary>Thinking</summary>
          <pre>{String(event.text)}</pre>
        </details>
      );
    case 'assistant_text':
      return <Markdown text={String(event.text)} />;
    case 'tool_call': {
      return (
        <div>
          <code>
            {String(event.name)} {String(event.summary ?? '')}
          </code>
          {result ? (
            <details>
              <summary>
                <Badge kind={result.ok ? 'ok' : 'error'}>{result.ok ? 'ok' : 'failed'}</Badge> {String(result.summary)}
              </summary>
              <pre>{String(result.output)}</pre>
            </details>
          ) : null}
        </div>
      );
    }
    case 'tool_result':
      return null; // shown under its call
    case 'approval_request':
      return (
        <div>
          Approval asked for <code>{String(event.tool)}</code>
          <DiffText text={String(event.preview)} />
        </div>
      );
    case 'approval_resolved':
      return <span className="muted">{event.allowed ? 'Allowed' : 'Denied'}</span>;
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
          Context ≈{total} tokens{window ? ` of ${window}` : ''}
          {window ? (
            <div className="context-bar" title={`${total} of ${window} tokens`}>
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
      return <strong>{String(event.summary)}</strong>;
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

// One row of the log. The log only grows and a recorded event never changes,
// so a row is drawn again only when its call's result arrives; appending to a
// long log leaves the earlier rows alone.
const EventRow = memo(
  function EventRow({ event, result }: { index: number; event: AgentEvent; result?: AgentEvent }) {
    return (
      <li className="card" data-testid="run-event" data-type={event.type}>
        <EventView event={event} result={result} />
      </li>
    );
  },
  (a, b) => a.index === b.index && a.event.type === b.event.type && Boolean(a.result) === Boolean(b.result),
);

// One run, followed by reading `agent_get` once a second while it works.
export function RunPage({ runId }: { runId: string }) {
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
      return got;
    } catch (e) {
      setError(e);
      return null;
    }
  }, [runId]);

  useEffect(() => {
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
  }, [load]);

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
  const events = run.events.map((r) => r.event);
  const results = new Map(events.filter((e) => e.type === 'tool_result').map((e) => [e.call_id, e]));
  const stage = run.meter.stage;
  const live = isLive(run.summary.state);
  const notes = events.filter((e) => e.type === 'note').map((e) => String(e.text));
  const shown = events.filter((e) => e.type !== 'tool_result' && !(e.type === 'note' && isLaunchNote(String(e.text))));
  return (
    <div className="page">
      <h1>Run</h1>
      <p>
        <strong>{run.summary.objective}</strong> <Badge kind="ok">{run.summary.state}</Badge>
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
          UNDO ALL
        </button>
        <UndoWarning notes={notes} />
        {!live ? (
          <button onClick={() => void act('agent_resume', { id: runId }, (id) => navigate(`/agents?id=${String(id)}`))}>Resume</button>
        ) : null}
        <button onClick={() => navigate(`/review?run=${encodeURIComponent(runId)}`)}>Review changes</button>
        <button onClick={() => navigate(`/flight?run=${encodeURIComponent(runId)}`)}>Timeline</button>
        <button disabled={!shippable} onClick={() => setDialog('ship')}>
          SHIP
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
          Restored {undo.restored.length}, deleted {undo.deleted.length}
          {undo.errors.length ? `, ${undo.errors.join('; ')}` : ''}
        </p>
      ) : null}
      {openApprovals(events).map((a) => (
        <div key={String(a.approval_id)} className="card">
          <div>
            <code>{String(a.tool)}</code> wants to run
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
      <ol className="cards">
        {shown.map((e, i) => (
          <EventRow key={i} index={i} event={e} result={e.type === 'tool_call' ? results.get(e.call_id) : undefined} />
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
