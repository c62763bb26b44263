// The runs: the list, starting one, and one run followed live.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { ApprovalItem, type Approval } from './ApprovalsView';
import { chatModels, type ModelRow } from './ChatView';
import {
  ACCESS_LABELS,
  accessUpTo,
  ErrorLine,
  EventRow,
  FINAL_STATES,
  go,
  useAction,
  useGet,
  usePhone,
  type Access,
  type AgentEvent,
  type Summary,
} from './common';
import { countText } from '../ui/text';

interface ClearResult {
  deleted: number;
  skipped: { id: string; reason: string }[];
}

export function RunsView() {
  const api = usePhone();
  const runs = useGet<Summary[]>('/api/agents', 3000);
  const clear = useAction();
  const [cleared, setCleared] = useState<ClearResult | null>(null);
  const list = runs.data ?? [];
  const finished = list.filter((r) => FINAL_STATES.includes(r.state));
  const onClear = async () => {
    const result = await clear.run(() =>
      api.request<ClearResult>('POST', '/api/agents/clear-finished', { ids: finished.map((r) => r.id) }),
    );
    if (result) {
      setCleared(result);
      runs.reload();
    }
  };
  return (
    <section>
      <h1>Agent runs</h1>
      <div className="ph-row">
        <button type="button" data-testid="start-open" onClick={() => go('start')}>
          Start an agent
        </button>
        <button type="button" disabled={!finished.length || clear.busy} onClick={onClear}>
          Clear finished
        </button>
      </div>
      <ErrorLine text={runs.error ?? clear.error} />
      {cleared ? (
        <div className="ph-notice" role="status">
          <p>Cleared {cleared.deleted}.</p>
          {cleared.skipped.map((s) => (
            <p key={s.id} className="ph-muted">
              {s.id.slice(0, 8)}: {s.reason}
            </p>
          ))}
        </div>
      ) : null}
      {runs.data && !list.length ? <p className="ph-muted">No agent runs yet.</p> : null}
      <ul className="ph-list" data-testid="run-list">
        {list.map((r) => (
          <li key={r.id}>
            <button type="button" className="ph-card" data-testid="run-row" onClick={() => go('run', { id: r.id })}>
              <span className="ph-card-title">{r.objective}</span>
              <span className="ph-muted">
                <span className={`ph-state ph-state-${r.state}`}>{r.state}</span> · {r.project_path || 'Unsaved project'} ·{' '}
                {r.model || r.harness}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface ProjectRow {
  id: string;
  name: string;
}
interface HarnessRow {
  harness: string;
  name: string;
  installed: boolean;
  experimental: boolean;
}
export function StartView() {
  const api = usePhone();
  const projects = useGet<ProjectRow[]>('/api/projects');
  const harnesses = useGet<HarnessRow[]>('/api/harnesses');
  const models = useGet<ModelRow[]>('/api/models');
  const [project, setProject] = useState('');
  const [harness, setHarness] = useState('vessric');
  const [model, setModel] = useState('');
  const [objective, setObjective] = useState('');
  const [ownBranch, setOwnBranch] = useState(false);
  const start = useAction();
  const projectId = project || projects.data?.[0]?.id || '';
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const answer = await start.run(() =>
      api.request<{ id: string }>('POST', '/api/agents', {
        project_id: projectId,
        model,
        objective,
        harness,
        own_branch: ownBranch,
      }),
    );
    if (answer) go('run', { id: answer.id });
  };
  return (
    <section>
      <h1>Start an agent</h1>
      <ErrorLine text={projects.error ?? harnesses.error ?? models.error} />
      <form className="ph-form" onSubmit={submit}>
        <label>
          What should the agent do?
          <textarea data-testid="start-objective" rows={4} value={objective} onChange={(e) => setObjective(e.target.value)} />
        </label>
        <label>
          Project
          <select data-testid="start-project" value={projectId} onChange={(e) => setProject(e.target.value)}>
            {(projects.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        {projects.data && !projects.data.length ? <p className="ph-muted">Add a project on the computer first.</p> : null}
        <label>
          Agent
          <select data-testid="start-harness" value={harness} onChange={(e) => setHarness(e.target.value)}>
            {(harnesses.data ?? [{ harness: 'vessric', name: 'Corvanthis', installed: true, experimental: false }]).map((h) => (
              <option key={h.harness} value={h.harness} disabled={!h.installed}>
                {h.name}
                {h.experimental ? ' (experimental)' : ''}
                {h.installed ? '' : ' (not installed)'}
              </option>
            ))}
          </select>
        </label>
        <label>
          Model
          <select data-testid="start-model" value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">Automatic</option>
            {chatModels(models.data).map((m) => (
              <option key={m.id} value={m.id}>
                {m.label || m.id}
              </option>
            ))}
          </select>
        </label>
        <label className="ph-check">
          <input type="checkbox" checked={ownBranch} onChange={(e) => setOwnBranch(e.target.checked)} />
          Work on its own branch
        </label>
        <button type="submit" data-testid="start-submit" disabled={start.busy || !projectId || !objective.trim()}>
          {start.busy ? 'Starting…' : 'Start'}
        </button>
      </form>
      <ErrorLine text={start.error} />
    </section>
  );
}

interface Detail {
  summary: Summary;
  changed_files: unknown[];
}

interface ThreadInfo {
  branch: string;
  created_at: string;
  removed: boolean;
}

interface Me {
  agent_access: string;
}

// Events arrive faster than a phone can render one by one; they are handed
// to React in batches.
function useRunEvents(id: string, onEnd: () => void) {
  const api = usePhone();
  const [events, setEvents] = useState<AgentEvent[]>([]);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const endRef = useRef(onEnd);
  endRef.current = onEnd;
  useEffect(() => {
    let buffer: AgentEvent[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      timer = null;
      const batch = buffer;
      buffer = [];
      if (batch.length) setEvents((all) => all.concat(batch));
    };
    const handle = api.stream(`/api/agents/${encodeURIComponent(id)}/events`, {
      resume: true,
      onEvent: (data) => {
        buffer.push(data as AgentEvent);
        if (!timer) timer = setTimeout(flush, 50);
      },
      onEnd: (e) => {
        flush();
        setEnded(true);
        if (e) setError(e.message);
        endRef.current();
      },
    });
    return () => {
      handle.close();
      if (timer) clearTimeout(timer);
    };
  }, [api, id]);
  return { events, ended, error };
}

export function RunView({ id }: { id: string }) {
  const api = usePhone();
  const detail = useGet<Detail>(`/api/agents/${encodeURIComponent(id)}`);
  const stream = useRunEvents(id, detail.reload);
  const me = useGet<Me>('/api/me');
  const [liveState, setLiveState] = useState<string | null>(null);
  const action = useAction();
  const summary = detail.data?.summary;

  // The newest status event is the state while the run streams.
  useEffect(() => {
    for (let i = stream.events.length - 1; i >= 0; i--) {
      const ev = stream.events[i];
      if (ev.type === 'status' && typeof ev.state === 'string') {
        setLiveState(ev.state);
        return;
      }
    }
  }, [stream.events]);
  const state = stream.ended ? (summary?.state ?? liveState ?? '') : (liveState ?? summary?.state ?? '');
  const working = state === 'running' || state === 'waiting_approval';
  const approvals = useGet<Approval[]>(working && !stream.ended ? '/api/approvals' : null, 2000);
  // A run that has ended waits for nothing, whatever the last listing said.
  const mine = working ? (approvals.data ?? []).filter((a) => a.session_id === id) : [];
  // A new approval request is looked up at once, not at the next poll.
  const asked = stream.events.filter((ev) => ev.type === 'approval_request').length;
  const reloadApprovals = approvals.reload;
  useEffect(() => {
    if (asked) reloadApprovals();
  }, [asked, reloadApprovals]);

  const stop = () => action.run(() => api.request('POST', `/api/agents/${encodeURIComponent(id)}/stop`));
  const resume = async () => {
    const answer = await action.run(() => api.request<{ id: string }>('POST', `/api/agents/${encodeURIComponent(id)}/resume`));
    if (answer) go('run', { id: answer.id });
  };

  return (
    <section>
      <h1 className="ph-objective">{summary?.objective ?? 'Agent run'}</h1>
      <ErrorLine text={detail.error} />
      {summary ? (
        <p className="ph-muted">
          {summary.project_path || 'Unsaved project'} · {summary.model || summary.harness} · {countText(summary.steps, 'step')}
        </p>
      ) : null}
      <p>
        State: <strong data-testid="run-state">{state}</strong>
      </p>
      <div className="ph-row">
        {working ? (
          <button type="button" data-testid="run-stop" disabled={action.busy} onClick={stop}>
            Stop
          </button>
        ) : null}
        {summary && ['failed', 'stopped', 'interrupted'].includes(state) && !summary.resumed_into ? (
          <button type="button" disabled={action.busy} onClick={resume}>
            Resume
          </button>
        ) : null}
        {summary?.resumed_into ? (
          <button type="button" onClick={() => go('run', { id: summary.resumed_into ?? '' })}>
            Newest run
          </button>
        ) : null}
        <button type="button" onClick={() => go('review', { id })}>
          Review
        </button>
        <button type="button" onClick={() => go('ship', { id })}>
          Ship
        </button>
      </div>
      <ErrorLine text={action.error ?? stream.error} />
      {mine.map((a) => (
        <ApprovalItem key={a.id} item={a} onDone={approvals.reload} />
      ))}
      <ol className="ph-events" aria-label="Events">
        {stream.events.map((ev, i) => (
          <EventRow key={i} ev={ev} />
        ))}
      </ol>
      {!working && summary ? (
        <>
          <FollowUp id={id} ceiling={me.data?.agent_access} />
          <CopyInfo id={id} />
          <Screenshot id={id} />
          <DeleteRun id={id} />
        </>
      ) : null}
    </section>
  );
}

export function FollowUp({ id, ceiling }: { id: string; ceiling: string | undefined }) {
  const api = usePhone();
  const [instruction, setInstruction] = useState('');
  const [access, setAccess] = useState<Access | ''>('');
  const action = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const answer = await action.run(() =>
      api.request<{ id: string }>('POST', `/api/agents/${encodeURIComponent(id)}/follow-up`, {
        instruction,
        access: access || null,
        harness: null,
        model: null,
      }),
    );
    if (answer) go('run', { id: answer.id });
  };
  return (
    <form className="ph-form" onSubmit={submit}>
      <h2>Ask for changes</h2>
      <textarea data-testid="followup-input" rows={3} value={instruction} onChange={(e) => setInstruction(e.target.value)} />
      <label>
        Access
        <select data-testid="followup-access" value={access} onChange={(e) => setAccess(e.target.value as Access | '')}>
          <option value="">As before</option>
          {accessUpTo(ceiling).map((a) => (
            <option key={a} value={a}>
              {ACCESS_LABELS[a]}
            </option>
          ))}
        </select>
      </label>
      <button type="submit" disabled={action.busy || !instruction.trim()}>
        Send
      </button>
      <ErrorLine text={action.error} />
    </form>
  );
}

function CopyInfo({ id }: { id: string }) {
  const api = usePhone();
  const thread = useGet<ThreadInfo | null>(`/api/agents/${encodeURIComponent(id)}/thread`);
  const action = useAction();
  const [message, setMessage] = useState<string | null>(null);
  if (!thread.data) return null;
  const remove = async () => {
    // No body and no content type: the careful removal.
    const outcome = await action.run(() =>
      api.request<{ removed: boolean; message: string }>('POST', `/api/agents/${encodeURIComponent(id)}/thread/remove`),
    );
    if (outcome) {
      setMessage(outcome.message);
      thread.reload();
    }
  };
  return (
    <div className="ph-box">
      <h2>Own branch</h2>
      <p>
        {thread.data.branch}
        {thread.data.removed ? ' (copy removed)' : ''}
      </p>
      {!thread.data.removed ? (
        <button type="button" disabled={action.busy} onClick={remove}>
          Remove copy
        </button>
      ) : null}
      {message ? <p role="status">{message}</p> : null}
      <ErrorLine text={action.error} />
    </div>
  );
}

function Screenshot({ id }: { id: string }) {
  const api = usePhone();
  const [url, setUrl] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  const load = async () => {
    const blob = await action.run(() => api.blob(`/api/agents/${encodeURIComponent(id)}/screenshot`));
    if (blob) setUrl(URL.createObjectURL(blob));
  };
  return (
    <div className="ph-box">
      <button type="button" disabled={action.busy} onClick={load}>
        Newest screenshot
      </button>
      <ErrorLine text={action.error} />
      {url ? <img className="ph-shot" src={url} alt="The project's page after the run" /> : null}
    </div>
  );
}

function DeleteRun({ id }: { id: string }) {
  const api = usePhone();
  const action = useAction();
  const [withCopy, setWithCopy] = useState(false);
  const del = async (removeCopy: boolean) => {
    const q = removeCopy ? '?remove_copy=true' : '';
    const ok = await action.run(() => api.request('DELETE', `/api/agents/${encodeURIComponent(id)}${q}`));
    if (ok !== undefined) go('runs');
  };
  useEffect(() => {
    if (action.error?.includes('own working copy')) setWithCopy(true);
  }, [action.error]);
  return (
    <div className="ph-box">
      <button type="button" className="ph-danger" disabled={action.busy} onClick={() => del(false)}>
        Delete run
      </button>
      <ErrorLine text={action.error} />
      {withCopy ? (
        <button type="button" className="ph-danger" disabled={action.busy} onClick={() => del(true)}>
          Delete with its copy
        </button>
      ) : null}
    </div>
  );
}
