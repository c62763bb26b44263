import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import { navigate } from '../router';
import { Badge, ConfirmDialog, countText, ErrorText, formatTime, useLoad } from '../ui/common';
import { stateKind, stateText } from '../ui/states';
import { harnessName, type HarnessId } from '../harness/harness';
import { VirtualList } from '../ui/VirtualList';
import { ApprovalsQueue } from './ApprovalsQueue';
import type { AgentSessionSummary, ClearResult } from './records';

const RUN_ROW_HEIGHT = 96;
const FINAL = new Set(['done', 'failed', 'stopped', 'interrupted']);

// The first words of `agent_delete`'s refusal when the run keeps its own copy.
const OWN_COPY = 'This run still has its own working copy';

function RunRow(props: { run: AgentSessionSummary; onDelete: () => void }) {
  const { run } = props;
  const open = (id: string) => navigate(`/agents?id=${encodeURIComponent(id)}`);
  return (
    <div className="card run-row" data-testid="run-row">
      <div className="row">
        <div className="grow">
          <a
            href={`/agents?id=${encodeURIComponent(run.id)}`}
            className="run-title"
            data-testid="run-title"
            onClick={(e) => (e.preventDefault(), open(run.id))}
          >
            <strong>{run.objective}</strong>
          </a>
          <div className="muted small">
            {harnessName((run.harness ?? 'vessric') as HarnessId)} · {run.model || 'signed-in account'} · {countText(run.steps, 'step')} ·{' '}
            {countText(run.tool_calls, 'tool call')} · {formatTime(run.started_at)}
            {run.last_action ? ` · ${run.last_action}` : ''}
          </div>
          <div className="small">
            {run.resumed_from ? (
              <a href="#" onClick={(e) => (e.preventDefault(), open(run.resumed_from!))}>
                continues an earlier run
              </a>
            ) : null}
            {run.resumed_into ? (
              <a href="#" onClick={(e) => (e.preventDefault(), open(run.resumed_into!))}>
                {' '}
                continued in a later run
              </a>
            ) : null}
          </div>
        </div>
        <Badge kind={stateKind(run.state)}>{stateText(run.state)}</Badge>
        <Badge kind="tools">{run.stage ?? 'planned'}</Badge>
        <button onClick={() => open(run.id)}>Open</button>
        <button onClick={() => navigate(`/review?run=${encodeURIComponent(run.id)}`)}>Review</button>
        <button onClick={() => navigate(`/flight?run=${encodeURIComponent(run.id)}`)}>Timeline</button>
        {FINAL.has(run.state) ? (
          <button className="danger" onClick={props.onDelete}>
            Delete
          </button>
        ) : null}
      </div>
    </div>
  );
}

// The approvals queue above every run, newest first; deleting and clearing
// finished runs.
export function AgentsPage() {
  const runs = useLoad(() => invoke<AgentSessionSummary[]>('agent_list'));
  const [error, setError] = useState<unknown>(null);
  const [copyQuestion, setCopyQuestion] = useState<{ id: string; text: string } | null>(null);
  const [cleared, setCleared] = useState<ClearResult | null>(null);

  const remove = async (id: string, removeCopy: boolean) => {
    setError(null);
    try {
      await invoke('agent_delete', { id, removeCopy });
      runs.reload();
    } catch (e) {
      const text = (e as Error).message;
      if (!removeCopy && text.startsWith(OWN_COPY)) setCopyQuestion({ id, text });
      else setError(e);
    }
  };

  const clear = async (projectPath: string | null) => {
    setError(null);
    try {
      setCleared(await invoke<ClearResult>('agent_clear_finished', { projectPath }));
      runs.reload();
    } catch (e) {
      setError(e);
    }
  };

  const list = runs.value ?? [];
  const projects = [...new Set(list.map((r) => r.project_path))];
  return (
    <div className="page">
      <h1>Agents</h1>
      <div className="row">
        <button onClick={() => navigate('/agents/new')}>New run</button>
        {projects.map((p) => (
          <button key={p} onClick={() => void clear(p)} title={p}>
            Clear finished in {p.split('/').pop() || p}
          </button>
        ))}
      </div>
      <ApprovalsQueue />
      <ErrorText error={runs.error} />
      <ErrorText error={error} />
      {cleared ? (
        <div className="card">
          <p>Deleted {countText(cleared.deleted, 'run')}.</p>
          {cleared.skipped.length > 0 ? (
            <ul>
              {cleared.skipped.map((s) => (
                <li key={s.id}>{s.reason}</li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      {list.length === 0 && !runs.loading ? <p className="muted">No runs yet.</p> : null}
      {list.length ? (
        <VirtualList
          items={list}
          rowHeight={RUN_ROW_HEIGHT}
          height="fill"
          label="Runs"
          rowKey={(run) => run.id}
          render={(run) => <RunRow run={run} onDelete={() => void remove(run.id, false)} />}
        />
      ) : null}
      {copyQuestion ? (
        <ConfirmDialog
          title="Remove its copy too?"
          message={<p>{copyQuestion.text}</p>}
          confirmLabel="REMOVE COPY and delete"
          onCancel={() => setCopyQuestion(null)}
          onConfirm={() => {
            const q = copyQuestion;
            setCopyQuestion(null);
            void remove(q.id, true);
          }}
        />
      ) : null}
    </div>
  );
}
