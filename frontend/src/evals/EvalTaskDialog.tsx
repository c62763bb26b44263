// "Make an eval task" from a past run: the proposed draft with its warnings,
// the run's files to add (secret-looking ones flagged), a trial of the check
// and the save into the user's own suite.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { Badge, ErrorText } from '../ui/common';
import type { CheckResult, Prefill, ProjectFile, SaveResult, TaskDraft } from './types';

export function EvalTaskDialog(props: { runId: string; onClose: () => void }) {
  const { runId } = props;
  const [draft, setDraft] = useState<TaskDraft | null>(null);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [files, setFiles] = useState<ProjectFile[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [check, setCheck] = useState<CheckResult | null>(null);
  const [saved, setSaved] = useState<SaveResult | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<Prefill>('eval_task_prefill', { id: runId }).then(
      (p) => {
        if (!live) return;
        setDraft(p.draft);
        setWarnings(p.warnings);
      },
      (e) => live && setError(e),
    );
    invoke<ProjectFile[]>('eval_task_project_files', { id: runId }).then(
      (list) => live && setFiles(list),
      (e) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [runId]);

  const edit = (patch: Partial<TaskDraft>) => {
    setDraft((d) => (d ? { ...d, ...patch } : d));
    setCheck(null);
    setSaved(null);
  };
  const add = async (path: string) => {
    setError(null);
    try {
      const text = await invoke<string>('eval_task_read_file', { id: runId, path });
      setDraft((d) => (d ? { ...d, files: { ...d.files, [path]: text } } : d));
      setCheck(null);
    } catch (e) {
      setError(e);
    }
  };
  const removeFile = (path: string) => {
    setDraft((d) => {
      if (!d) return d;
      const next = { ...d.files };
      delete next[path];
      return { ...d, files: next };
    });
    setCheck(null);
  };
  const test = async () => {
    if (!draft) return;
    setBusy(true);
    setError(null);
    try {
      setCheck(await invoke<CheckResult>('eval_task_test_check', { draft }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const save = async () => {
    if (!draft) return;
    setError(null);
    try {
      setSaved(await invoke<SaveResult>('eval_task_save', { draft }));
    } catch (e) {
      setError(e);
    }
  };

  const paths = draft ? Object.keys(draft.files).sort() : [];
  return (
    <div className="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && props.onClose()}>
      <div className="modal eval-task" role="dialog" aria-modal="true" aria-labelledby="eval-task-title">
        <div className="row">
          <h2 id="eval-task-title" className="grow">
            Make an eval task
          </h2>
          <button onClick={props.onClose}>Close</button>
        </div>
        {warnings.map((w, i) => (
          <p key={i} className="small warn">
            {w}
          </p>
        ))}
        <ErrorText error={error} />
        {draft ? (
          <>
            <label className="col">
              Id <input aria-label="Id" value={draft.id} onChange={(e) => edit({ id: e.target.value })} />
            </label>
            <label className="col">
              Title <input aria-label="Title" value={draft.title} onChange={(e) => edit({ title: e.target.value })} />
            </label>
            <label className="col">
              Objective
              <textarea aria-label="Objective" rows={4} value={draft.objective} onChange={(e) => edit({ objective: e.target.value })} />
            </label>
            <label className="col">
              Check <input aria-label="Check" value={draft.check} onChange={(e) => edit({ check: e.target.value })} />
            </label>
            <h3>Files of the task</h3>
            <ul className="small" aria-label="Task files">
              {paths.map((p) => (
                <li key={p}>
                  <code>{p}</code>{' '}
                  <button className="small" onClick={() => removeFile(p)}>
                    Remove
                  </button>
                  <textarea
                    aria-label={`Content of ${p}`}
                    rows={3}
                    value={draft.files[p]}
                    onChange={(e) => edit({ files: { ...draft.files, [p]: e.target.value } })}
                  />
                </li>
              ))}
            </ul>
            <h3>Files of the run</h3>
            <ul className="small" aria-label="Run files">
              {files.map((f) => (
                <li key={f.path}>
                  <code>{f.path}</code>
                  {f.secret ? <Badge kind="warn">may hold a secret</Badge> : null}{' '}
                  <button className="small" disabled={paths.includes(f.path)} onClick={() => void add(f.path)}>
                    Add
                  </button>
                </li>
              ))}
            </ul>
            <div className="row">
              <button disabled={busy} onClick={() => void test()}>
                {busy ? 'Testing…' : 'Test check'}
              </button>
              <button onClick={() => void save()}>Save</button>
            </div>
            {check ? (
              <div>
                <p className={check.passed ? 'ok' : 'error'}>
                  {check.passed ? 'The check passed' : 'The check failed'}
                  {check.exit != null ? ` (exit ${check.exit})` : ''}.
                </p>
                {check.output ? <pre className="check-tail">{check.output}</pre> : null}
              </div>
            ) : null}
            {saved ? (
              <p className="small">
                Saved to <code>{saved.path}</code>, which now holds {saved.tasks} {saved.tasks === 1 ? 'task' : 'tasks'}.
              </p>
            ) : null}
          </>
        ) : null}
      </div>
    </div>
  );
}
