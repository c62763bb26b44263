// Shipping a run's work: the files and their diffs, drafted texts, the plan
// with its hash, then carrying out exactly that plan.
import { useEffect, useState } from 'react';
import type { ShipAction, ShipDraft, ShipInfo, ShipOutcome, ShipPlan } from '../ship/types';
import { ErrorLine, useAction, useGet, usePhone } from './common';

function FileDiff({ id, path }: { id: string; path: string }) {
  const q = new URLSearchParams({ run_id: id, path }).toString();
  const diff = useGet<string>(`/api/ship/diff?${q}`);
  return (
    <>
      <ErrorLine text={diff.error} />
      {diff.data !== null ? <pre className="ph-pre ph-diff">{diff.data}</pre> : null}
    </>
  );
}

export function ShipView({ id }: { id: string }) {
  const api = usePhone();
  const info = useGet<ShipInfo>(`/api/ship/info?${new URLSearchParams({ run_id: id }).toString()}`);
  const [files, setFiles] = useState<string[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [branch, setBranch] = useState('');
  const [base, setBase] = useState('');
  const [shipAction, setShipAction] = useState<ShipAction>('commit');
  const [message, setMessage] = useState('');
  const [prTitle, setPrTitle] = useState('');
  const [prBody, setPrBody] = useState('');
  const [draft, setDraft] = useState(false);
  const [plan, setPlan] = useState<ShipPlan | null>(null);
  const [outcome, setOutcome] = useState<ShipOutcome | null>(null);
  const action = useAction();
  const i = info.data;

  useEffect(() => {
    if (!i) return;
    setFiles((f) => f ?? i.files.filter((r) => r.from_run).map((r) => r.path));
    setBranch((b) => b || i.branch || i.suggested_branch);
    setBase((b) => b || i.default_branch);
  }, [i]);

  const chosen = files ?? [];
  const req = () => ({
    run_id: id,
    project_path: '',
    action: shipAction,
    files: chosen,
    branch,
    base,
    message,
    amend: false,
    draft,
    pr_title: prTitle,
    pr_body: prBody,
  });
  const toggle = (path: string) =>
    setFiles((f) => ((f ?? []).includes(path) ? (f ?? []).filter((p) => p !== path) : [...(f ?? []), path]));
  const onDraft = async () => {
    const d = await action.run(() => api.request<ShipDraft>('POST', '/api/ship/draft', { run_id: id, files: chosen, branch }));
    if (!d) return;
    setMessage(d.commit_message);
    setPrTitle(d.pr_title);
    setPrBody(d.pr_body);
  };
  const onPlan = async () => {
    setOutcome(null);
    const p = await action.run(() => api.request<ShipPlan>('POST', '/api/ship/plan', req()));
    setPlan(p ?? null);
  };
  const onExecute = async () => {
    if (!plan) return;
    const o = await action.run(() =>
      api.request<ShipOutcome>('POST', '/api/ship/execute', { req: req(), plan, shown_hash: plan.hash }),
    );
    if (o) {
      setOutcome(o);
      setPlan(null);
      info.reload();
    }
  };
  const edited = () => setPlan(null);

  return (
    <section>
      <h1>Ship</h1>
      <ErrorLine text={info.error} />
      {i ? (
        <div className="ph-form">
          <p className="ph-muted">
            {i.root} · {i.remote ? i.remote.display || i.remote.url : 'no remote'}
          </p>
          <h2>Files</h2>
          {!i.files.length ? <p className="ph-muted">Nothing to ship.</p> : null}
          <ul className="ph-list">
            {i.files.map((f) => (
              <li key={f.path} className="ph-box">
                <label className="ph-check">
                  <input
                    type="checkbox"
                    checked={chosen.includes(f.path)}
                    onChange={() => {
                      toggle(f.path);
                      edited();
                    }}
                  />
                  <span className="ph-path">
                    {f.kind} {f.path}
                  </span>
                </label>
                <button type="button" className="ph-link" onClick={() => setOpen(open === f.path ? null : f.path)}>
                  {open === f.path ? 'Hide diff' : 'Show diff'}
                </button>
                {open === f.path ? <FileDiff id={id} path={f.path} /> : null}
              </li>
            ))}
          </ul>
          <label>
            Do
            <select value={shipAction} onChange={(e) => (setShipAction(e.target.value as ShipAction), edited())}>
              <option value="commit">Commit</option>
              <option value="push">Commit and push</option>
              <option value="pr">Commit, push and open a pull request</option>
            </select>
          </label>
          <label>
            Branch
            <input value={branch} onChange={(e) => (setBranch(e.target.value), edited())} />
          </label>
          <label>
            Base
            <select value={base} onChange={(e) => (setBase(e.target.value), edited())}>
              {[...new Set([i.default_branch, ...i.bases])].map((b) => (
                <option key={b} value={b}>
                  {b}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={action.busy} onClick={onDraft}>
            Draft the texts
          </button>
          <label>
            Commit message
            <textarea rows={3} value={message} onChange={(e) => (setMessage(e.target.value), edited())} />
          </label>
          {shipAction === 'pr' ? (
            <>
              <label>
                Pull request title
                <input value={prTitle} onChange={(e) => (setPrTitle(e.target.value), edited())} />
              </label>
              <label>
                Pull request text
                <textarea rows={4} value={prBody} onChange={(e) => (setPrBody(e.target.value), edited())} />
              </label>
              <label className="ph-check">
                <input type="checkbox" checked={draft} onChange={(e) => (setDraft(e.target.checked), edited())} />
                As a draft
              </label>
            </>
          ) : null}
          <button type="button" disabled={action.busy || !chosen.length} onClick={onPlan}>
            Review the plan
          </button>
        </div>
      ) : null}
      <ErrorLine text={action.error} />
      {plan ? (
        <div className="ph-box">
          <h2>Plan</h2>
          <pre className="ph-pre">{plan.summary}</pre>
          <p className="ph-muted ph-path">Plan {plan.hash}</p>
          <button type="button" disabled={action.busy} onClick={onExecute}>
            Ship this plan
          </button>
        </div>
      ) : null}
      {outcome ? (
        <div className="ph-box" role="status">
          <h2>{outcome.error ? 'Stopped' : 'Shipped'}</h2>
          <ul>
            {outcome.steps.map((s) => (
              <li key={s.name}>
                {s.name}: {s.state}
                {s.detail ? ` (${s.detail})` : ''}
              </li>
            ))}
          </ul>
          {outcome.error ? <p className="ph-error">{outcome.error}</p> : null}
          {outcome.pr ? <p>Pull request #{outcome.pr.number}</p> : null}
        </div>
      ) : null}
    </section>
  );
}
