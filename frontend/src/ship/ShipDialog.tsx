// The ship dialog: where the work stands, the files to ship with their diffs,
// drafted texts, the reviewed plan and its execution. The plan's hash sent
// to `ship_execute` is always the one on screen; any edit after the review
// asks for a new review.
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { ModelChoice, RemoteModel } from '../types';
import { Badge, CopyButton, ErrorText, formatTime, useLoad } from '../ui/common';
import { ModelPicker, NoAutoPick } from '../ui/ModelPicker';
import { VirtualList } from '../ui/VirtualList';
import {
  afterShipping,
  beforeShipping,
  branchLeftNote,
  diffLineKind,
  finishedSteps,
  initialTicks,
  plannedSteps,
  PR_ORIGIN_REFUSED,
  request,
  shortHash,
  tickedPaths,
  type ShipForm,
} from './ship';
import type { ShipDraft, ShipInfo, ShipOutcome, ShipPlan, ShipReq, ShipSource, ShipStep } from './types';

export interface ShipDialogProps {
  projectPath: string;
  runId?: string | null;
  hintPaths?: string[];
  task?: string | null;
  onClose: () => void;
}

const ROW_HEIGHT = 28;

// Auto for drafts is the model the core would draft with: the run's, else the
// default model.
function draftingPick(info: ShipInfo): ModelChoice | null {
  if (!info.text_model) return null;
  return {
    model: info.text_model,
    reason: "Drafts use the run's model, else the default model.",
    source: info.text_model_cloud ? 'cloud' : 'local',
  };
}

function FileDiff({ text }: { text: string }) {
  if (text === '') return <p className="muted small">No changes against the last commit.</p>;
  return (
    <pre className="ship-diff" aria-label="diff">
      {text.split('\n').map((line, i) => (
        <div key={i} className={`diff-${diffLineKind(line)}`}>
          {line || ' '}
        </div>
      ))}
    </pre>
  );
}

// A failed step's detail is the outcome's error, shown once below the list.
function Steps({ steps }: { steps: { name: string; state: string; detail: string }[] }) {
  return (
    <ol className="ship-steps">
      {steps.map((s) => (
        <li key={s.name} className={`step-${s.state.replace(' ', '-')}`}>
          <strong>{s.name}</strong> <span className="muted">{s.state}</span>{' '}
          {s.detail && s.state !== 'failed' ? <code>{s.detail}</code> : null}
        </li>
      ))}
    </ol>
  );
}

export function ShipDialog(props: ShipDialogProps) {
  const runId = props.runId ?? null;
  const source: ShipSource = useMemo(
    () => ({
      project_path: props.projectPath,
      run_id: runId,
      hint_paths: props.hintPaths ?? [],
      task: props.task ?? null,
      branch: null,
    }),
    [props.projectPath, runId, props.hintPaths, props.task],
  );
  const [info, setInfo] = useState<ShipInfo | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [form, setForm] = useState<ShipForm>({
    branch: '',
    base: '',
    message: '',
    prTitle: '',
    prBody: '',
    draft: false,
    action: 'commit',
    amend: false,
  });
  const [useModel, setUseModel] = useState(true);
  // The drafting model; '' is Auto.
  const [model, setModel] = useState('');
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState<'' | 'draft' | 'review' | 'ship'>('');
  const [error, setError] = useState<unknown>(null);
  const [plan, setPlan] = useState<ShipPlan | null>(null);
  // The request the shown plan was made from; execution sends it unchanged.
  const [reviewed, setReviewed] = useState<ShipReq | null>(null);
  const [steps, setSteps] = useState<{ name: string; state: string; detail: string }[] | null>(null);
  const [outcome, setOutcome] = useState<ShipOutcome | null>(null);
  // The plan the outcome belongs to.
  const [shipped, setShipped] = useState<ShipPlan | null>(null);
  const [leftNote, setLeftNote] = useState<string | null>(null);
  const [diffOf, setDiffOf] = useState<string | null>(null);
  const [diff, setDiff] = useState<{ path: string; text?: string; error?: unknown } | null>(null);

  const load = async (first: boolean) => {
    try {
      const next = await invoke<ShipInfo>('ship_info', { source });
      setInfo(next);
      setLoadError(null);
      if (first) {
        setTicked(initialTicks(next));
        setForm((f) => ({ ...f, branch: next.suggested_branch, base: next.default_branch }));
      }
      return next;
    } catch (e) {
      setLoadError(e);
      return null;
    }
  };

  useEffect(() => {
    void load(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source]);

  useEffect(() => {
    if (!diffOf) return;
    let live = true;
    setDiff({ path: diffOf });
    invoke<string>('ship_diff', { projectPath: props.projectPath, path: diffOf, runId }).then(
      (text) => live && setDiff({ path: diffOf, text }),
      (e) => live && setDiff({ path: diffOf, error: e }),
    );
    return () => {
      live = false;
    };
  }, [diffOf, props.projectPath, runId]);

  // Any change of what would be shipped asks for a new review.
  const change = (patch: Partial<ShipForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setPlan(null);
  };
  const toggle = (path: string) => {
    setTicked((t) => {
      const next = new Set(t);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
    setPlan(null);
  };

  const files = info ? tickedPaths(info.files, ticked) : [];
  const req = () => request(props.projectPath, runId, files, form);

  const draft = async () => {
    setBusy('draft');
    setError(null);
    try {
      const d = await invoke<ShipDraft>('ship_draft', { source, files, useModel, ...(model ? { model } : {}) });
      const [subject] = d.commit_message.split('\n');
      change({ message: d.commit_message, prTitle: d.pr_title || subject, prBody: d.pr_body });
      setNote(d.note);
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  const review = async () => {
    setBusy('review');
    setError(null);
    setPlan(null);
    setOutcome(null);
    setSteps(null);
    setLeftNote(null);
    try {
      const asked = req();
      const made = await invoke<ShipPlan>('ship_plan', { req: asked });
      setReviewed(asked);
      setPlan(made);
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  const ship = async () => {
    if (!plan || !reviewed) return;
    const shown = plan;
    setBusy('ship');
    setError(null);
    const planned: ShipStep[] = plannedSteps(shown);
    setSteps(planned);
    try {
      const done = await invoke<ShipOutcome>('ship_execute', { req: reviewed, plan: shown, shownHash: shown.hash });
      setShipped(shown);
      setOutcome(done);
      setSteps(finishedSteps(planned, done));
      const after = await load(false);
      setLeftNote(branchLeftNote(shown, done, after?.branch ?? null));
      setPlan(null);
    } catch (e) {
      setError(e);
      setSteps(null);
    } finally {
      setBusy('');
    }
  };

  const gh = info?.gh;
  // Pending while shipping; afterwards only the steps that failed or did not run.
  const shownSteps = (steps ?? []).filter((s) => !outcome || (s.state !== 'done' && s.state !== 'skipped'));
  return (
    <div className="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && props.onClose()}>
      <div className="modal ship-dialog" role="dialog" aria-modal="true" aria-labelledby="ship-title">
        <div className="row">
          <h2 id="ship-title" className="grow">
            Ship
          </h2>
          <button onClick={props.onClose}>Close</button>
        </div>
        <ErrorText error={loadError} />
        {!info ? (
          loadError ? null : <p className="muted">Reading the repository…</p>
        ) : (
          <>
            <div className="small">
              <code>{info.root}</code> · on <strong>{info.branch ?? 'a detached HEAD'}</strong>
              {info.remote ? <> · origin {info.remote.display}</> : <> · no origin</>}
            </div>
            {info.remote && !info.repo ? <p className="small">{PR_ORIGIN_REFUSED}</p> : null}
            {gh && (!gh.installed || !gh.authed) ? (
              <p className="small">
                {gh.installed ? 'GitHub CLI is not signed in.' : 'GitHub CLI (gh) is not installed.'}{' '}
                {gh.hint ? (
                  <>
                    Run <code>{gh.hint}</code> <CopyButton text={gh.hint} label="Copy command" />
                  </>
                ) : null}
              </p>
            ) : null}
            {info.existing_pr ? (
              <p className="small">
                Open pull request:{' '}
                <a href={info.existing_pr.url} target="_blank" rel="noreferrer">
                  #{info.existing_pr.number}
                </a>
                {info.existing_pr.is_draft ? <Badge kind="warn">draft</Badge> : null}
              </p>
            ) : null}

            <h3>
              Files <span className="muted small">{files.length} of {info.files.length} ticked</span>
            </h3>
            {info.files.length === 0 ? <p className="muted">Nothing changed.</p> : null}
            {info.files.length > 0 ? (
              <VirtualList
                items={info.files}
                rowHeight={ROW_HEIGHT}
                height={Math.min(info.files.length * ROW_HEIGHT, 240)}
                label="Changed files"
                rowKey={(f) => f.path}
                render={(f) => (
                  <div className="row small">
                    <label className="grow">
                      <input type="checkbox" checked={ticked.has(f.path)} onChange={() => toggle(f.path)} /> <code>{f.path}</code>{' '}
                      <span className="muted">
                        {f.kind}
                        {f.staged ? ', staged' : ''}
                      </span>
                      {f.from_run ? <Badge kind="tools">run</Badge> : null}
                    </label>
                    <button className="small" onClick={() => setDiffOf(diffOf === f.path ? null : f.path)}>
                      {diffOf === f.path ? 'Hide diff' : 'Diff'}
                    </button>
                  </div>
                )}
              />
            ) : null}
            {diff && diffOf === diff.path ? (
              <div>
                <ErrorText error={diff.error} />
                {diff.text !== undefined ? <FileDiff text={diff.text} /> : diff.error ? null : <p className="muted small">Loading…</p>}
              </div>
            ) : null}

            <div className="row">
              <label>
                Branch{' '}
                <input aria-label="Branch" value={form.branch} onChange={(e) => change({ branch: e.target.value })} />
              </label>
              <label>
                Action{' '}
                <select aria-label="Action" value={form.action} onChange={(e) => change({ action: e.target.value as ShipForm['action'] })}>
                  <option value="commit">Commit</option>
                  <option value="push">Commit and push</option>
                  <option value="pr">Pull request</option>
                </select>
              </label>
              {form.action === 'pr' ? (
                <>
                  <label>
                    Base{' '}
                    <select aria-label="Base" value={form.base} onChange={(e) => change({ base: e.target.value })}>
                      {[...new Set([info.default_branch, ...info.bases])].map((b) => (
                        <option key={b} value={b}>
                          {b}
                        </option>
                      ))}
                    </select>
                  </label>
                  <label>
                    <input type="checkbox" checked={form.draft} onChange={(e) => change({ draft: e.target.checked })} /> Draft
                  </label>
                </>
              ) : null}
            </div>
            {info.amend ? (
              <label className="small">
                <input type="checkbox" checked={form.amend} onChange={(e) => change({ amend: e.target.checked })} /> Amend the last
                commit <code>{info.amend.sha}</code> {info.amend.subject}
              </label>
            ) : info.amend_note ? (
              <p className="muted small">{info.amend_note}</p>
            ) : null}

            <div className="row">
              <label>
                <input type="checkbox" checked={useModel} onChange={(e) => setUseModel(e.target.checked)} /> Use model
              </label>
              <ModelPicker
                models={models.value ?? []}
                value={model}
                onChange={setModel}
                auto="draft"
                autoValue=""
                autoPick={{ pick: draftingPick(info), loaded: true }}
                testId="ship-model"
                label="Drafting model"
                disabled={!useModel}
              />
              <button disabled={busy !== ''} onClick={() => void draft()}>
                {busy === 'draft' ? 'Drafting…' : 'Draft'}
              </button>
            </div>
            {useModel && model === '' && !info.text_model && (models.value?.length ?? 0) > 0 ? <NoAutoPick task="draft" /> : null}
            {note ? <p className="muted small">{note}</p> : null}
            <label className="col">
              Commit message
              <textarea aria-label="Commit message" rows={4} value={form.message} onChange={(e) => change({ message: e.target.value })} />
            </label>
            {form.action === 'pr' ? (
              <>
                <label className="col">
                  PR title
                  <input aria-label="PR title" value={form.prTitle} onChange={(e) => change({ prTitle: e.target.value })} />
                </label>
                <label className="col">
                  PR body
                  <textarea aria-label="PR body" rows={5} value={form.prBody} onChange={(e) => change({ prBody: e.target.value })} />
                </label>
              </>
            ) : null}

            <ErrorText error={error} />
            <div className="row">
              <button disabled={busy !== ''} onClick={() => void review()}>
                {busy === 'review' ? 'Reviewing…' : 'Review'}
              </button>
              <button disabled={busy !== '' || !plan} onClick={() => void ship()}>
                {busy === 'ship' ? 'Shipping…' : 'Ship'}
              </button>
            </div>
            {plan ? (
              <div className="ship-plan">
                {beforeShipping(plan, info.branch) ? <p>{beforeShipping(plan, info.branch)}</p> : null}
                <p>{plan.summary}</p>
                <p className="muted small">
                  Plan <code>{shortHash(plan.hash)}</code>
                </p>
              </div>
            ) : null}
            {outcome && shipped
              ? afterShipping(shipped, outcome).map((line) => (
                  <p key={line} className="ship-done">
                    {line}
                  </p>
                ))
              : null}
            {shownSteps.length > 0 ? <Steps steps={shownSteps} /> : null}
            {outcome?.error ? <p className="error">{outcome.error}</p> : null}
            {leftNote ? <p className="small">{leftNote}</p> : null}
            {outcome?.pr ? (
              <p>
                Pull request{' '}
                <a href={outcome.pr.url} target="_blank" rel="noreferrer">
                  #{outcome.pr.number}
                </a>
              </p>
            ) : null}

            {info.records.length > 0 ? (
              <>
                <h3>Shipped before</h3>
                <ul className="small ship-records">
                  {info.records.map((r) => (
                    <li key={r.id}>
                      <code>{r.commit_sha.slice(0, 8)}</code> on {r.branch} · {r.message.split('\n')[0]} · {formatTime(r.at)}
                      {r.pushed_sha ? <Badge kind="ok">pushed</Badge> : null}
                      {r.pr_url ? (
                        <>
                          {' '}
                          <a href={r.pr_url} target="_blank" rel="noreferrer">
                            #{r.pr_number}
                          </a>
                        </>
                      ) : null}
                    </li>
                  ))}
                </ul>
              </>
            ) : null}
          </>
        )}
      </div>
    </div>
  );
}
