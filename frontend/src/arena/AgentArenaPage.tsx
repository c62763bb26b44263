import { stateText } from '../ui/states';
import { canChat, ModelPicker } from '../ui/ModelPicker';
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { harnessName, isExternal, type HarnessId, type HarnessInfo } from '../harness/harness';
import { useStore } from '../lab/store';
import { chooseFolder } from '../pages/ProjectsPage';
import type { Project, RemoteModel } from '../types';
import { Badge, ConfirmDialog, CopyButton, countText, ErrorText, formatTime, money, numberText, useLoad } from '../ui/common';
import {
  isFinal,
  liveArena,
  pathsIn,
  splitPatch,
  stopAgentArena,
  startAgentArena,
  STAGES,
  TIME_LIMIT,
  type Arena,
  type Contender,
  type ContenderReq,
} from './agentArena';
import './arena.css';

const HARNESSES: HarnessId[] = ['vessric', 'claude', 'codex', 'gemini', 'cursor', 'opencode', 'grok', 'antigravity'];
export const UNCONFINED_NOTE =
  'External harnesses run "auto", unconfined: they change files and run commands in their worktree without asking.';

const STATUS_KIND: Record<string, string> = { waiting: 'idle', running: 'warn', done: 'ok', error: 'error', failed: 'error', timeout: 'error', stopped: 'idle' };

function useNow(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

function seconds(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A sentence shown verbatim, with a copy button for each path it names.
function Refusal({ error }: { error: string | null }) {
  if (!error) return null;
  const paths = pathsIn(error);
  return (
    <div className="error" role="alert" data-testid="arena-refusal">
      <p className="plain">{error}</p>
      {paths.map((p) => (
        <div key={p} className="row small">
          <code className="arena-path">{p}</code>
          <CopyButton text={p} label={`Copy ${p}`} />
        </div>
      ))}
    </div>
  );
}

function StageTrack({ stage }: { stage: string }) {
  const at = STAGES.indexOf(stage as (typeof STAGES)[number]);
  return (
    <ol className="arena-stages" aria-label={`Stage: ${stage}`}>
      {STAGES.map((s, i) => (
        <li key={s} className={i <= at ? 'reached' : undefined}>
          {s}
        </li>
      ))}
    </ol>
  );
}

function FileBars({ c }: { c: Contender }) {
  const max = Math.max(1, ...c.diff_stats.per_file.map((f) => f.added + f.removed));
  return (
    <ul className="arena-files">
      {c.diff_stats.per_file.map((f) => (
        <li key={f.path}>
          <span className="arena-file-name mono">{f.path}</span>
          <span className="arena-file-bar" aria-label={`${f.added} added, ${f.removed} removed`}>
            <span className="seg-added" style={{ width: `${(60 * f.added) / max}px` }} />
            <span className="seg-removed" style={{ width: `${(60 * f.removed) / max}px` }} />
          </span>
          <span className="small">
            <span className="ok">+{f.added}</span> <span className="error-text">−{f.removed}</span>
          </span>
        </li>
      ))}
    </ul>
  );
}

function ContenderCard({ c, since, now, onDiff }: { c: Contender; since: number | undefined; now: number; onDiff: () => void }) {
  const elapsed = c.status === 'running' && since !== undefined ? now - since : c.duration_ms;
  return (
    <div className="card arena-card" data-testid="contender" data-n={c.n}>
      <div className="row">
        <strong className="grow">
          {c.n}. {harnessName(c.harness)}
          {c.model ? <span className="muted"> · {c.model}</span> : null}
        </strong>
        <span data-testid="contender-status">
          <Badge kind={STATUS_KIND[c.status] ?? 'idle'}>{stateText(c.status)}</Badge>
        </span>
      </div>
      <StageTrack stage={c.stage} />
      <div className="small muted">
        {countText(c.steps, 'step')} · {seconds(elapsed)} · {countText(c.input_tokens, 'token')} in / {numberText(c.output_tokens)} out
        {c.cost !== null ? ` · ${money(c.cost, c.cost_partial)}` : ''}
      </div>
      {c.verify ? (
        <div className="arena-verify">
          <Badge kind={c.verify.ok ? 'ok' : 'error'}>{c.verify.ok ? 'verify passed' : 'verify failed'}</Badge>
          {c.verify.exit !== null ? <span className="small muted"> exit {c.verify.exit}</span> : null}
          {c.verify.output_tail ? <pre className="arena-tail">{c.verify.output_tail}</pre> : null}
        </div>
      ) : null}
      {c.diff_stats.files ? (
        <>
          <div className="small">
            {c.diff_stats.files} {c.diff_stats.files === 1 ? 'file' : 'files'} · <span className="ok">+{c.diff_stats.added}</span> <span className="error-text">−{c.diff_stats.removed}</span>
          </div>
          <FileBars c={c} />
        </>
      ) : null}
      {c.nested_repos.length ? <p className="warn small">Nested repositories, left out of the patch: {c.nested_repos.join(', ')}</p> : null}
      {c.filtered_paths.length ? <p className="warn small">Files with a git filter: {c.filtered_paths.join(', ')}</p> : null}
      {c.error ? <p className="error small">{c.error}</p> : null}
      {c.status !== 'waiting' && c.status !== 'running' ? (
        <button className="small" onClick={onDiff}>
          Diff
        </button>
      ) : null}
    </div>
  );
}

export function DiffViewer({ patch, truncated }: { patch: string; truncated: boolean }) {
  const files = splitPatch(patch);
  return (
    <div className="arena-diff" data-testid="diff">
      {truncated ? <p className="warn small">This patch was cut at 2 MiB; the rest is not shown and would not be applied.</p> : null}
      {files.length === 0 ? <p className="muted">No changes.</p> : null}
      {files.map((f, i) => (
        <details key={i} open={files.length <= 8} data-testid="diff-file">
          <summary className="mono">
            {f.path}
            {f.binary ? <Badge kind="warn">binary</Badge> : null}
          </summary>
          {f.binary ? <p className="muted small">Binary change of {f.path}.</p> : <pre className="arena-patch">{f.text}</pre>}
        </details>
      ))}
    </div>
  );
}

function ArenaView({ arena, running, since, onChanged }: { arena: Arena; running: boolean; since: Record<number, number>; onChanged: (a: Arena) => void }) {
  const now = useNow(running);
  const [diff, setDiff] = useState<{ n: number; patch: string } | { n: number; error: string } | null>(null);
  const [confirm, setConfirm] = useState<{ kind: 'accept'; n: number } | { kind: 'discard' } | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);

  const openDiff = async (n: number) => {
    try {
      setDiff({ n, patch: await invoke<string>('agent_arena_diff', { id: arena.id, n }) });
    } catch (e) {
      setDiff({ n, error: errorText(e) });
    }
  };

  const decide = async (what: { kind: 'accept'; n: number } | { kind: 'discard' }) => {
    setRefusal(null);
    try {
      const next =
        what.kind === 'accept'
          ? await invoke<Arena>('agent_arena_accept', { id: arena.id, n: what.n })
          : await invoke<Arena>('agent_arena_discard', { id: arena.id });
      onChanged(next);
    } catch (e) {
      setRefusal(errorText(e));
    }
  };

  const decidable = arena.state === 'done' || arena.state === 'stopped';
  const shown = diff ? arena.contenders.find((c) => c.n === diff.n) : undefined;
  return (
    <section className="arena-view" aria-label="Arena" data-testid="arena-view">
      <div className="row wrap">
        <h2 className="grow">{arena.objective}</h2>
        <span data-testid="arena-state">
          <Badge kind={arena.state === 'accepted' ? 'ok' : arena.state === 'running' ? 'warn' : 'idle'}>{stateText(arena.state)}</Badge>
        </span>
      </div>
      <p className="muted small">
        <span className="mono">{arena.project_root}</span> · base {arena.base_commit.slice(0, 10)}
        {arena.dirty_at_start ? ' (with the uncommitted changes)' : ''} · {formatTime(arena.created_at)}
        {arena.accepted !== null ? ` · contender ${arena.accepted} accepted` : ''}
      </p>
      {arena.cleanup_error ? <p className="warn small">Worktrees left behind: {arena.cleanup_error}</p> : null}
      <div className="arena-cards">
        {arena.contenders.map((c) => (
          <ContenderCard key={c.n} c={c} since={since[c.n]} now={now} onDiff={() => void openDiff(c.n)} />
        ))}
      </div>
      {decidable ? (
        <div className="row wrap">
          {arena.contenders.map((c) => (
            <button key={c.n} onClick={() => setConfirm({ kind: 'accept', n: c.n })}>
              Accept {c.n}
            </button>
          ))}
          <button className="danger" onClick={() => setConfirm({ kind: 'discard' })}>
            Discard
          </button>
        </div>
      ) : null}
      <Refusal error={refusal} />
      {diff ? (
        <div className="card">
          <div className="row">
            <h3 className="grow">Diff of contender {diff.n}</h3>
            <button className="small" onClick={() => setDiff(null)}>
              Close
            </button>
          </div>
          {'error' in diff ? <p className="error">{diff.error}</p> : <DiffViewer patch={diff.patch} truncated={shown?.patch_truncated ?? false} />}
        </div>
      ) : null}
      {confirm ? (
        <ConfirmDialog
          title={confirm.kind === 'accept' ? `Accept contender ${confirm.n}` : 'Discard the arena'}
          message={
            confirm.kind === 'accept'
              ? `Apply contender ${confirm.n}'s changes to ${arena.project_root} and remove every worktree?`
              : 'Throw away every contender\'s work and remove the worktrees?'
          }
          confirmLabel={confirm.kind === 'accept' ? 'Accept' : 'Discard'}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const what = confirm;
            setConfirm(null);
            void decide(what);
          }}
        />
      ) : null}
    </section>
  );
}

function ContenderRow({ c, models, harnesses, onChange, onRemove }: { c: ContenderReq; models: RemoteModel[]; harnesses: HarnessInfo[] | null; onChange: (c: ContenderReq) => void; onRemove: (() => void) | null }) {
  const external = isExternal(c.harness);
  const choices = external ? models.filter((m) => m.source === 'local') : models;
  return (
    <div className="row wrap" data-testid="contender-form">
      <select value={c.harness} onChange={(e) => onChange({ harness: e.target.value as HarnessId, model: '' })} aria-label="Harness">
        {HARNESSES.map((h) => {
          const row = harnesses?.find((r) => r.harness === h);
          return (
            <option key={h} value={h} disabled={row ? !row.installed : false}>
              {harnessName(h)}
              {row && !row.installed ? ' (not installed)' : ''}
            </option>
          );
        })}
      </select>
      {external ? (
        <select value={c.model} disabled={c.harness === 'gemini'} onChange={(e) => onChange({ ...c, model: e.target.value })} aria-label="Model">
          <option value="">{c.harness === 'gemini' ? 'Signed-in account' : "The program's own model"}</option>
          {c.harness === 'gemini'
            ? null
            : choices.filter(canChat).map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label || m.id}
                </option>
              ))}
        </select>
      ) : (
        <ModelPicker models={choices} value={c.model} onChange={(model) => onChange({ ...c, model })} />
      )}
      {onRemove ? (
        <button className="small" onClick={onRemove}>
          Remove
        </button>
      ) : null}
    </div>
  );
}

export function AgentArenaPage() {
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const harnesses = useLoad(() => invoke<HarnessInfo[]>('agent_harnesses'));
  const past = useLoad(() => invoke<Arena[]>('agent_arena_list'));
  const live = useStore(liveArena);
  const [project, setProject] = useState('');
  const [objective, setObjective] = useState('');
  const [verify, setVerify] = useState('');
  const [limit, setLimit] = useState(TIME_LIMIT.initial);
  const [contenders, setContenders] = useState<ContenderReq[]>([
    { harness: 'vessric', model: '' },
    { harness: 'vessric', model: '' },
  ]);
  const [opened, setOpened] = useState<Arena | null>(null);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    if (!project && projects.value?.length) setProject(projects.value[0].path);
  }, [projects.value, project]);
  const reloadPast = past.reload;
  useEffect(() => {
    if (!live.running) reloadPast();
  }, [live.running, reloadPast]);

  const pick = async () => {
    try {
      const p = await chooseFolder('Choose the project for the arena');
      if (p) setProject(p);
    } catch (e) {
      setError(e);
    }
  };

  const start = () =>
    void startAgentArena({
      project_path: project,
      objective,
      verify: verify.trim() ? verify : null,
      timeout_min: Math.min(TIME_LIMIT.max, Math.max(TIME_LIMIT.min, Math.round(limit) || TIME_LIMIT.initial)),
      contenders,
    });

  const setOne = (i: number, c: ContenderReq) => setContenders((cur) => cur.map((x, j) => (j === i ? c : x)));
  const known = projects.value ?? [];
  const current = opened ?? live.arena;
  return (
    <div className="page arena-page" data-testid="agent-arena-page">
      <h1>Agent arena</h1>
      <ErrorText error={projects.error ?? models.error ?? error} />
      <section className="card form" aria-label="New arena">
        <label>
          Project
          <div className="row">
            <select className="grow" value={project} onChange={(e) => setProject(e.target.value)} data-testid="arena-project">
              {project && !known.some((p) => p.path === project) ? <option value={project}>{project}</option> : null}
              {known.map((p) => (
                <option key={p.id} value={p.path}>
                  {p.name} — {p.path}
                </option>
              ))}
            </select>
            <button type="button" onClick={() => void pick()}>
              Choose folder…
            </button>
          </div>
        </label>
        <label>
          Objective
          <textarea rows={3} value={objective} onChange={(e) => setObjective(e.target.value)} data-testid="arena-objective" />
        </label>
        <label>
          Verify command
          <input className="mono" value={verify} onChange={(e) => setVerify(e.target.value)} placeholder="npm test" data-testid="arena-verify" />
        </label>
        <label>
          Time limit (minutes)
          <input type="number" min={TIME_LIMIT.min} max={TIME_LIMIT.max} value={limit} onChange={(e) => setLimit(Number(e.target.value))} />
        </label>
        <fieldset className="arena-contenders">
          <legend>Contenders</legend>
          {contenders.map((c, i) => (
            <ContenderRow
              key={i}
              c={c}
              models={models.value ?? []}
              harnesses={harnesses.value ?? null}
              onChange={(next) => setOne(i, next)}
              onRemove={contenders.length > 2 ? () => setContenders((cur) => cur.filter((_, j) => j !== i)) : null}
            />
          ))}
          {contenders.length < 3 ? (
            <button type="button" className="small" onClick={() => setContenders((cur) => [...cur, { harness: 'vessric', model: '' }])}>
              Add contender
            </button>
          ) : null}
          {contenders.some((c) => isExternal(c.harness)) ? <p className="warn small">{UNCONFINED_NOTE}</p> : null}
        </fieldset>
        <div className="row">
          <button disabled={live.running} onClick={start}>
            Start
          </button>
          <button disabled={!live.running || !live.arena} onClick={stopAgentArena}>
            Stop
          </button>
        </div>
        <Refusal error={live.error} />
      </section>
      {current ? (
        <ArenaView
          key={current.id}
          arena={current}
          running={!opened && live.running}
          since={opened ? {} : live.since}
          onChanged={(a) => {
            if (opened) setOpened(a);
            else liveArena.set((cur) => ({ ...cur, arena: a }));
            past.reload();
          }}
        />
      ) : null}
      <section className="card" aria-label="Past arenas">
        <h2>Past arenas</h2>
        {past.value?.length ? (
          <ul className="cards" data-testid="past-arenas">
            {past.value.map((a) => (
              <li key={a.id} className="row" data-id={a.id}>
                <button className="link grow" onClick={() => setOpened(opened?.id === a.id ? null : a)}>
                  {a.objective}
                </button>
                <Badge kind={isFinal(a.state) ? 'idle' : 'warn'}>{stateText(a.state)}</Badge>
                <span className="muted small">{formatTime(a.created_at)}</span>
                {a.cleanup_error ? <span className="warn small">{a.cleanup_error}</span> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No arenas yet.</p>
        )}
      </section>
    </div>
  );
}
