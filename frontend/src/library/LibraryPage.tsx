import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { invoke } from '../bridge/bridge';
import { metricsLine } from '../chat/logic';
import { ModelPicker } from '../ui/ModelPicker';
import { onMarkdownClick } from '../markdown/Markdown';
import { renderMarkdown } from '../markdown/render';
import { PullProgress } from '../pages/ModelsPage';
import { cancelPull, runPull, type PullState } from '../pages/pull';
import type { ChunkContext, Collection, Hit, LibraryDoc, LibraryStatus, RemoteModel } from '../types';
import { Badge, ConfirmDialog, countText, ErrorText, formatBytes, formatTime, useLoad } from '../ui/common';
import { VirtualList } from '../ui/VirtualList';
import {
  addCiteChips,
  defaultName,
  DOC_STATUSES,
  filterDocs,
  hitPlace,
  relativeTime,
  scoreParts,
  splitPaths,
  startModel,
  statusCounts,
  skippedText,
  summaryLine,
} from './logic';
import { useLibraryRuns, type AskRun, type FileRow, type IndexRun } from './runs';
import { cutChars } from '../ui/text';
import { useRecheckWhileDown } from '../ui/recheck';

// The page's choices that outlive a visit: the selected collection.
const session = { selected: null as string | null };

async function pickPaths(directory: boolean): Promise<string[]> {
  const chosen = await invoke<string | string[] | null>('plugin:dialog|open', {
    options: { multiple: true, directory, title: directory ? 'Add folders' : 'Add files' },
  });
  if (chosen == null) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}

function PathPickers({ onPaths, onError }: { onPaths: (p: string[]) => void; onError: (e: unknown) => void }) {
  return (
    <>
      <button type="button" onClick={() => void pickPaths(false).then(onPaths, onError)}>
        Files…
      </button>
      <button type="button" onClick={() => void pickPaths(true).then(onPaths, onError)}>
        Folders…
      </button>
    </>
  );
}

function NewCollection({ onCreated, onClose }: { onCreated: (c: Collection) => void; onClose: () => void }) {
  const [name, setName] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<unknown>(null);
  const paths = [...picked, ...splitPaths(typed)];
  const create = async () => {
    setError(null);
    try {
      onCreated(await invoke<Collection>('library_create_collection', { name, paths }));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <form
      className="card lib-new"
      aria-label="New collection"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
    >
      <label>
        Name
        <input aria-label="Collection name" value={name} placeholder={defaultName(paths)} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="row">
        <PathPickers onPaths={(p) => setPicked((cur) => [...cur, ...p.filter((x) => !cur.includes(x))])} onError={setError} />
      </div>
      {picked.length ? (
        <ul className="lib-sources">
          {picked.map((p) => (
            <li key={p}>
              <span className="grow">{p}</span>
              <button type="button" className="small" onClick={() => setPicked((cur) => cur.filter((x) => x !== p))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <label>
        Paths, one a line
        <textarea aria-label="Paths" rows={3} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <ErrorText error={error} />
      <div className="row end">
        <button type="button" onClick={onClose}>
          Close
        </button>
        <button type="submit">Create</button>
      </div>
    </form>
  );
}

function CollectionList(props: { list: readonly Collection[]; selected: string | null; onSelect: (id: string) => void }) {
  const runs = useLibraryRuns('index');
  return (
    <table className="table lib-collections">
      <thead>
        <tr>
          <th>Name</th>
          <th>Files</th>
          <th>Passages</th>
          <th>Failed</th>
          <th>Pending</th>
          <th>Skipped</th>
          <th>Embedding</th>
          <th>Indexed</th>
        </tr>
      </thead>
      <tbody>
        {props.list.map((c) => {
          const run = runs.indexRun(c.id);
          const live = !!run && !run.ended;
          return (
          <tr key={c.id} className={c.id === props.selected ? 'selected' : undefined} data-testid="lib-collection">
            <td>
              <button className="link" aria-pressed={c.id === props.selected} onClick={() => props.onSelect(c.id)}>
                {c.name}
              </button>
            </td>
            <td>{c.files}</td>
            <td>{c.chunks}</td>
            <td className={c.failed ? 'warn' : undefined}>{c.failed}</td>
            <td>{c.pending}</td>
            <td className="muted small" data-testid="lib-skipped">
              {skippedText(c.skipped) || '—'}
            </td>
            <td className="muted small">{c.embed_model ? `${c.embed_model} · ${c.dim}` : '—'}</td>
            <td className="muted small" title={c.indexed_at ? formatTime(c.indexed_at) : undefined} data-testid="lib-indexed">
              {live
                ? run.total == null
                  ? 'Scanning…'
                  : `Indexing ${run.position.toLocaleString('en-US')} of ${run.total.toLocaleString('en-US')}`
                : relativeTime(c.indexed_at)}
            </td>
          </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function SourceIcon({ dir }: { dir: boolean }) {
  return (
    <svg className="lib-icon" viewBox="0 0 16 16" width={16} height={16} role="img" aria-label={dir ? 'folder' : 'file'}>
      {dir ? (
        <path d="M1.5 3.5h5l1.5 1.5h6.5v8h-13z" />
      ) : (
        <path d="M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3" />
      )}
    </svg>
  );
}

function CollectionDetail(props: { c: Collection; onChanged: (c: Collection | null) => void; onRenamed: () => void }) {
  const { c } = props;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [addPath, setAddPath] = useState('');
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const act = async (f: () => Promise<void>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(e);
    }
  };
  const add = (paths: string[]) =>
    act(async () => {
      if (!paths.length) return;
      props.onChanged(await invoke<Collection>('library_add_paths', { id: c.id, paths }));
    });
  return (
    <div className="lib-detail">
      <div className="row">
        {renaming != null ? (
          <input
            aria-label="Collection name"
            autoFocus
            value={renaming}
            onChange={(e) => setRenaming(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') setRenaming(null);
              if (e.key !== 'Enter') return;
              e.preventDefault();
              void act(async () => {
                await invoke<null>('library_rename_collection', { id: c.id, name: renaming });
                setRenaming(null);
                props.onRenamed();
              });
            }}
          />
        ) : (
          <h2 className="grow" onDoubleClick={() => setRenaming(c.name)}>
            {c.name}
          </h2>
        )}
        <button className="small" onClick={() => setRenaming(renaming == null ? c.name : null)}>
          Rename
        </button>
        <button className="small danger" onClick={() => setConfirm(true)}>
          Delete
        </button>
      </div>
      <ul className="lib-sources" aria-label="Sources">
        {c.roots.map((s) => (
          <li key={s.id} data-testid="lib-source">
            <SourceIcon dir={s.is_dir} />
            <span className="grow">{s.path}</span>
            <button
              className="small"
              aria-label={`Remove ${s.path}`}
              onClick={() =>
                void act(async () => props.onChanged(await invoke<Collection>('library_remove_source', { id: c.id, sourceId: s.id })))
              }
            >
              Remove
            </button>
          </li>
        ))}
        {c.roots.length === 0 ? <li className="muted">No sources yet.</li> : null}
      </ul>
      <div className="row">
        <input
          className="grow"
          aria-label="Add path"
          placeholder="Add a file or folder path and press Enter"
          value={addPath}
          onChange={(e) => setAddPath(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            const p = addPath.trim();
            if (!p) return;
            void add([p]).then(() => setAddPath((cur) => (cur.trim() === p ? '' : cur)));
          }}
        />
        <PathPickers onPaths={(p) => void add(p)} onError={setError} />
      </div>
      <ErrorText error={error} />
      {confirm ? (
        <ConfirmDialog
          title="Delete collection"
          message={`Delete the collection "${c.name}"? Its index goes with it; your files stay where they are.`}
          confirmLabel="Delete"
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            void act(async () => {
              await invoke<null>('library_delete_collection', { id: c.id });
              props.onChanged(null);
            });
          }}
        />
      ) : null}
    </div>
  );
}

function EmbeddingCard({ status }: { status: ReturnType<typeof useLoad<LibraryStatus>> }) {
  const [pull, setPull] = useState<PullState | null>(null);
  const [error, setError] = useState<unknown>(null);
  const s = status.value;
  useRecheckWhileDown(s?.ollama_connected === false, () => invoke<LibraryStatus>('library_status'), status.setValue);
  const choose = async (model: string) => {
    setError(null);
    try {
      await invoke<null>('library_set_embed_model', { model });
      status.reload();
    } catch (e) {
      setError(e);
    }
  };
  const download = async (name: string) => {
    const final = await runPull(name, setPull);
    if (final.phase === 'done') status.reload();
  };
  return (
    <section className="card" aria-label="Embedding">
      <h2>Embedding</h2>
      <div className="row wrap">
        <span className={`dot ${s?.ollama_connected ? 'on' : 'off'}`} aria-hidden />
        {s ? <span>{s.ollama_connected ? 'Connected' : 'Not connected'}</span> : <span className="muted">Checking…</span>}
        <button className="small" onClick={status.reload}>
          Refresh
        </button>
      </div>
      {s?.error ? <ErrorText error={s.error} /> : null}
      <ErrorText error={status.error} />
      {s ? (
        <div className="row wrap lib-embed">
          <span>
            Model <strong data-testid="lib-embed-model">{s.embed_model}</strong>
            {s.embed_installed ? <Badge kind="ok">installed</Badge> : <Badge kind="warn">not installed</Badge>}
          </span>
          <select aria-label="Embedding model" value={s.embed_model} onChange={(e) => void choose(e.target.value)}>
            {[...s.embedders, ...s.other_models].includes(s.embed_model) ? null : <option value={s.embed_model}>{s.embed_model}</option>}
            <optgroup label="Embedding models">
              {s.embedders.map((m) => (
                <option key={m}>{m}</option>
              ))}
            </optgroup>
            <optgroup label="Other models">
              {s.other_models.map((m) => (
                <option key={m}>{m}</option>
              ))}
            </optgroup>
          </select>
          {!s.embed_installed && s.ollama_connected && pull?.phase !== 'pulling' ? (
            <button onClick={() => void download(s.embed_model)}>Download {s.embed_model}</button>
          ) : null}
        </div>
      ) : null}
      <ErrorText error={error} />
      {pull ? (
        <PullProgress s={pull} onCancel={() => void cancelPull(pull.name).catch(setError)} onDismiss={() => setPull(null)} />
      ) : null}
    </section>
  );
}

const BAR_STATES = ['indexed', 'unchanged', 'failed'] as const;

export function StackedBar({ run }: { run: IndexRun | undefined }) {
  const total = run?.total || 1;
  return (
    <div className="lib-stack" aria-label="File states" data-testid="lib-stack">
      {run
        ? BAR_STATES.map((k) =>
            run.counts[k] ? (
              <span key={k} className={`seg seg-${k}`} style={{ width: `${(run.counts[k] / total) * 100}%` }} title={`${run.counts[k]} ${k}`} />
            ) : null,
          )
        : null}
    </div>
  );
}

const FILE_ROW = 28;
const NO_FILES: FileRow[] = [];

// The run's view keeps its size from before the first event to after the
// last, so a run redraws only its own lines, never the page below.
function IndexView({ run }: { run: IndexRun | undefined }) {
  const total = run?.total ?? 0;
  const files = run?.files ?? NO_FILES;
  const live = !!run && !run.ended;
  return (
    <div className="lib-run" data-testid="lib-run" data-phase={run?.phase ?? 'idle'}>
      <div className="lib-run-line">
        {live ? (
          <span data-testid="lib-progress-text">
            {run.phase === 'scanning' ? 'Scanning…' : `File ${run.position} of ${total}`}
            {run.current ? (
              <>
                {' '}
                · <span className="lib-current">{run.current.name}</span> <span className="muted">{run.current.state}</span>
              </>
            ) : null}
          </span>
        ) : run?.error ? (
          <span className="error" role="alert" data-testid="lib-index-error">
            {run.error}
          </span>
        ) : run?.summary ? (
          <span data-testid="lib-summary" className={run.phase === 'cancelled' ? 'warn' : 'ok'}>
            {run.phase === 'cancelled' ? 'Cancelled. ' : ''}
            {summaryLine(run.summary)}
          </span>
        ) : (
          <span className="muted">No index run yet.</span>
        )}
      </div>
      <progress
        max={total || 1}
        value={run?.phase === 'scanning' ? undefined : (run?.position ?? 0)}
        aria-label="Index progress"
      />
      <StackedBar run={run} />
      <div className="muted small">{BAR_STATES.map((k) => `${run?.counts[k] ?? 0} ${k}`).join(' · ')}</div>
      <VirtualList
        label="Files of this run"
        items={files}
        rowHeight={FILE_ROW}
        height={6 * FILE_ROW}
        rowKey={(f) => f.index}
        render={(f) => (
          <div className="lib-file-row" data-testid="lib-file">
            <span className="muted">{f.index}</span>
            <span className="lib-ellipsis">{f.name}</span>
            <span className={`chip chip-${f.state}`}>{f.state}</span>
            {f.error ? (
              <span className="lib-ellipsis error-text">{f.error}</span>
            ) : (
              <span className="muted">{f.chunks ? countText(f.chunks, 'passage') : ''}</span>
            )}
          </div>
        )}
      />
    </div>
  );
}

function Ring({ counts }: { counts: Record<string, number> }) {
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  const r = 16;
  const len = 2 * Math.PI * r;
  let at = 0;
  return (
    <svg className="lib-ring" viewBox="0 0 40 40" width={48} height={48} role="img" aria-label={DOC_STATUSES.map((s) => `${counts[s]} ${s}`).join(', ')}>
      <circle cx={20} cy={20} r={r} className="ring-bg" />
      {total
        ? DOC_STATUSES.map((s) => {
            const part = (counts[s] / total) * len;
            const el = part ? (
              <circle key={s} cx={20} cy={20} r={r} className={`ring-${s}`} strokeDasharray={`${part} ${len - part}`} strokeDashoffset={-at} />
            ) : null;
            at += part;
            return el;
          })
        : null}
    </svg>
  );
}

const DOC_ROW = 32;

export const DocumentsTable = memo(function DocumentsTable({ docs }: { docs: readonly LibraryDoc[] }) {
  const [status, setStatus] = useState('all');
  const counts = useMemo(() => statusCounts(docs), [docs]);
  const shown = useMemo(() => filterDocs(docs, status), [docs, status]);
  return (
    <>
      <div className="row">
        <Ring counts={counts} />
        <span className="muted small grow" data-testid="lib-doc-counts">
          {DOC_STATUSES.map((s) => `${counts[s]} ${s}`).join(' · ')}
        </span>
        <label>
          Status
          <select aria-label="Status filter" value={status} onChange={(e) => setStatus(e.target.value)}>
            <option value="all">all ({docs.length})</option>
            {DOC_STATUSES.map((s) => (
              <option key={s} value={s}>
                {s} ({counts[s]})
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="table-head doc-row">
        <span>Name</span>
        <span>Status</span>
        <span>Error</span>
        <span>Pages</span>
        <span>Passages</span>
        <span>Size</span>
        <span>Indexed</span>
      </div>
      <VirtualList
        label="Documents"
        items={shown}
        rowHeight={DOC_ROW}
        height={Math.min(420, Math.max(DOC_ROW, shown.length * DOC_ROW))}
        rowKey={(d) => d.id}
        render={(d) => (
          <div className="doc-row" data-testid="lib-doc">
            <span className="lib-ellipsis" title={d.path}>
              {d.name}
            </span>
            <span>
              <span className={`chip chip-${d.status}`}>{d.status}</span>
            </span>
            <span className="lib-ellipsis error-text" title={d.error ?? undefined}>
              {d.error ?? ''}
            </span>
            <span>{d.pages}</span>
            <span>{d.chunks}</span>
            <span>{formatBytes(d.size)}</span>
            <span className="muted small">{relativeTime(d.indexed_at)}</span>
          </div>
        )}
      />
    </>
  );
});

// The answer as sanitised Markdown whose citations are chips.
export function AnswerView({ text, count, onCite }: { text: string; count: number; onCite: (n: number) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(text), [text]);
  useEffect(() => {
    if (ref.current) addCiteChips(ref.current, count);
  }, [html, count]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const chip = (e.target as HTMLElement).closest?.('.cite') as HTMLElement | null;
    if (chip) {
      onCite(Number(chip.dataset.cite));
      return;
    }
    onMarkdownClick(e);
  };
  return <div className="md lib-answer" data-testid="lib-answer" ref={ref} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

function SourceCards({ hits, onOpen }: { hits: readonly Hit[]; onOpen: (n: number) => void }) {
  return (
    <ol className="lib-hits" aria-label="Sources">
      {hits.map((h, i) => {
        const parts = scoreParts(h);
        return (
          <li key={h.chunk_id} className="lib-hit" data-testid="lib-hit">
            <button className="link" onClick={() => onOpen(i + 1)}>
              <strong>[{i + 1}]</strong> {hitPlace(h)}
            </button>
            <span className="muted small"> {h.collection_name}</span>
            <div className="lib-score" title={`score ${h.score.toFixed(3)}: cosine ${h.cosine.toFixed(3)}, keyword ${h.keyword.toFixed(3)}`}>
              <span className="seg seg-cosine" style={{ width: `${parts.cosine * 100}%` }} />
              <span className="seg seg-keyword" style={{ width: `${parts.keyword * 100}%` }} />
            </div>
            <p className="lib-hit-text muted small">{cutChars(h.text, 240)}</p>
          </li>
        );
      })}
    </ol>
  );
}

function ContextDialog({ chunkId, onClose }: { chunkId: number; onClose: () => void }) {
  const ctx = useLoad(() => invoke<ChunkContext>('library_chunk_context', { chunkId }), [chunkId]);
  const [error, setError] = useState<unknown>(null);
  const c = ctx.value;
  return (
    <div className="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && onClose()} onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal lib-context" role="dialog" aria-modal="true" aria-label="Passage in context" data-testid="lib-context">
        {c ? (
          <>
            <h2>
              {c.file} <span className="muted small">{c.page != null ? `page ${c.page}` : `line ${c.line}`}</span>
            </h2>
            <div className="lib-context-body">
              {c.before != null ? <p className="muted plain">{c.before}</p> : null}
              <mark className="plain" data-testid="lib-context-passage">
                {c.text}
              </mark>
              {c.after != null ? <p className="muted plain">{c.after}</p> : null}
            </div>
            <p className="muted small">{c.path}</p>
          </>
        ) : ctx.error ? null : (
          <p className="muted">Loading…</p>
        )}
        <ErrorText error={ctx.error} />
        <ErrorText error={error} />
        <div className="row end">
          {c ? (
            <button onClick={() => void invoke<null>('library_reveal', { path: c.path }).then(() => setError(null), setError)}>
              Reveal
            </button>
          ) : null}
          <button autoFocus onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function AskView({ run, onCite }: { run: AskRun; onCite: (hit: Hit) => void }) {
  const hits = run.hits ?? [];
  const open = (n: number) => {
    const h = hits[n - 1];
    if (h) onCite(h);
  };
  return (
    <div className="lib-ask-run" data-testid="lib-ask-run" data-phase={run.phase}>
      {run.phase === 'searching' ? <p className="muted">Searching…</p> : null}
      {run.cloudProvider ? <p className="warn">passages are sent to {run.cloudProvider}</p> : null}
      {run.thinking ? (
        <details className="thinking">
          <summary>Thinking</summary>
          <pre>{run.thinking}</pre>
        </details>
      ) : null}
      {run.answer ? <AnswerView text={run.answer} count={hits.length} onCite={open} /> : null}
      {run.hits ? <SourceCards hits={hits} onOpen={open} /> : null}
      {run.stopped ? <Badge kind="warn">stopped</Badge> : null}
      {run.metrics ? (
        <span className="muted small" data-testid="lib-ask-metrics">
          {metricsLine(run.metrics)}
        </span>
      ) : null}
      {run.error ? (
        <p className="error" role="alert" data-testid="lib-ask-error">
          {run.error}
        </p>
      ) : null}
    </div>
  );
}

const AskCard = memo(function AskCard({ collections, embedders }: { collections: readonly Collection[]; embedders: readonly string[] }) {
  const runs = useLibraryRuns('ask');
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const preferred = useLoad(() => invoke<unknown>('get_setting', { key: 'default_model' }).catch(() => null));
  const [model, setModel] = useState('');
  const [chosen, setChosen] = useState<string[] | null>(null);
  const [k, setK] = useState(6);
  const [question, setQuestion] = useState('');
  const [context, setContext] = useState<number | null>(null);
  const [error, setError] = useState<unknown>(null);
  const list = models.value ?? [];
  const indexed = collections.filter((c) => c.chunks > 0);
  const ids = chosen ?? indexed.map((c) => c.id);
  const value = model || (preferred.loading ? '' : startModel(list, preferred.value, embedders));
  const current = list.find((m) => m.id === value);
  const run = runs.ask;
  const busy = !!run && !run.ended;
  const ask = () => {
    setError(null);
    if (!question.trim()) return;
    void runs.startAsk(ids, question, value, k);
  };
  return (
    <section className="card" aria-label="Ask">
      <h2>Ask</h2>
      <div className="row wrap lib-ask-cols">
        {collections.map((c) => (
          <label key={c.id} className="check">
            <input
              type="checkbox"
              checked={ids.includes(c.id)}
              onChange={(e) => setChosen(e.target.checked ? [...ids, c.id] : ids.filter((x) => x !== c.id))}
            />
            {c.name}
          </label>
        ))}
      </div>
      <div className="row">
        <ModelPicker models={list} value={value} onChange={setModel} />
        <label>
          Sources
          <input type="number" min={1} max={50} value={k} onChange={(e) => setK(Math.max(1, Number(e.target.value) || 1))} style={{ width: 64 }} />
        </label>
      </div>
      <ErrorText error={models.error} />
      {current?.source === 'cloud' && !run?.cloudProvider ? (
        <p className="warn">passages are sent to {current.provider_name ?? current.provider_id}</p>
      ) : null}
      <textarea
        aria-label="Question"
        rows={2}
        placeholder="Ask a question about these documents"
        value={question}
        onChange={(e) => setQuestion(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            if (!busy) ask();
          }
        }}
      />
      <div className="row end">
        {busy ? (
          <button onClick={() => void runs.stopAsk().catch(setError)}>Stop</button>
        ) : (
          <button onClick={ask} disabled={!question.trim()}>
            Ask
          </button>
        )}
      </div>
      <ErrorText error={error} />
      {run ? <AskView run={run} onCite={(h) => setContext(h.chunk_id)} /> : null}
      {context != null ? <ContextDialog chunkId={context} onClose={() => setContext(null)} /> : null}
    </section>
  );
});

// The collection's index run: redrawn on the run's notices alone.
function IndexSection({ c, onEnded }: { c: Collection; onEnded: () => void }) {
  const runs = useLibraryRuns('index');
  const [error, setError] = useState<unknown>(null);
  const run = runs.indexRun(c.id);
  // A run that ends changes the counts and the documents.
  const ended = run?.ended ?? false;
  useEffect(() => {
    if (run?.ended) onEnded();
  }, [run, ended, onEnded]);
  const index = (force: boolean) => {
    setError(null);
    void runs.startIndex(c.id, force);
  };
  return (
    <section className="card" aria-label="Indexing">
      <div className="row">
        <h2 className="grow">Indexing {c.name}</h2>
        {run && !run.ended ? (
          <button onClick={() => void runs.cancelIndex(c.id).catch(setError)} disabled={run.cancelling}>
            Cancel
          </button>
        ) : (
          <>
            <button onClick={() => index(false)}>Index</button>
            <button onClick={() => index(true)}>Re-index all</button>
          </>
        )}
      </div>
      <ErrorText error={error} />
      <IndexView run={run} />
    </section>
  );
}

export function LibraryPage() {
  const collections = useLoad(() => invoke<Collection[]>('library_list_collections'));
  const embedStatus = useLoad(() => invoke<LibraryStatus>('library_status'));
  const [selected, setSelectedState] = useState<string | null>(session.selected);
  const [creating, setCreating] = useState(false);
  const list = collections.value ?? [];
  const current = list.find((c) => c.id === selected) ?? list[0] ?? null;
  const currentId = current?.id ?? null;
  const docs = useLoad(() => (currentId ? invoke<LibraryDoc[]>('library_list_documents', { id: currentId }) : Promise.resolve([])), [currentId]);

  const select = (id: string | null) => {
    session.selected = id;
    setSelectedState(id);
  };

  const reloadDocs = docs.reload;
  const reloadCollections = collections.reload;
  const reloadAll = useCallback(() => {
    reloadCollections();
    reloadDocs();
  }, [reloadCollections, reloadDocs]);

  const changed = (c: Collection | null) => {
    if (!c) select(null);
    reloadAll();
  };

  return (
    <div className="page lib-page">
      <div className="row">
        <h1 className="grow">Library</h1>
        <button onClick={() => setCreating(!creating)} aria-expanded={creating}>
          New collection
        </button>
      </div>
      {creating ? (
        <NewCollection
          onClose={() => setCreating(false)}
          onCreated={(c) => {
            setCreating(false);
            select(c.id);
            collections.reload();
          }}
        />
      ) : null}
      <section className="card" aria-label="Collections">
        <h2>Collections</h2>
        <ErrorText error={collections.error} />
        {list.length ? (
          <CollectionList list={list} selected={currentId} onSelect={select} />
        ) : collections.loading ? null : (
          <p className="muted">No collections yet. Press "New collection" and add files or folders.</p>
        )}
        {current ? <CollectionDetail key={current.id} c={current} onChanged={changed} onRenamed={collections.reload} /> : null}
      </section>

      <EmbeddingCard status={embedStatus} />

      {current ? <IndexSection c={current} onEnded={reloadAll} /> : null}

      {current ? (
        <section className="card" aria-label="Documents">
          <h2>Documents</h2>
          <ErrorText error={docs.error} />
          <DocumentsTable docs={docs.value ?? EMPTY_DOCS} />
        </section>
      ) : null}

      <AskCard collections={list} embedders={embedStatus.value?.embedders ?? NO_NAMES} />
    </div>
  );
}

const EMPTY_DOCS: LibraryDoc[] = [];
const NO_NAMES: string[] = [];
