import { ModelPicker } from '../ui/ModelPicker';
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Channel, errorText, invoke } from '../bridge/bridge';
import { frameSchedule, type Schedule } from '../chat/stream';
import { Store, useStore } from '../lab/store';
import { Markdown } from '../markdown/Markdown';
import { accessLabel, BUILT_IN } from '../harness/harness';
import { chooseFolder } from '../pages/ProjectsPage';
import type { RemoteModel } from '../types';
import { Badge, ConfirmDialog, countText, ErrorText, FormActions, formatTime, useLoad } from '../ui/common';
import { PlaceLink } from '../ui/places';
import { useAutosave } from './autosave';
import { FlowCanvas, GraphDrawing, type ViewCentre } from './FlowCanvas';
import { NO_HISTORY, recorded, redone, undone, type EditHistory } from './history';
import { KindIcon } from './icons';
import { addNode, EMPTY_FLOW, freeSpot, KINDS, kindInfo, nodeTitle, removeNode, removeWire, routes, setConfig, shellHasInputMark, startsNeedingInput, withFlowInput, type Flow, type FlowNode, type NodeKind } from './model';
import { reduceEvents, runRows, startView, stateWord, type FlowEvent, type RunRecord, type RunRow, type RunView } from './run';
import '../harness/harness.css';
import './flows.css';

interface SavedFlow {
  file: string;
  name: string;
  nodes: number;
  updated_at: string;
}

interface TemplateInfo {
  id: string;
  name: string;
  blurb: string;
  category: 'BUILT-IN' | 'MINE' | string;
  file: string | null;
  flow: Flow;
}

interface Draft {
  flow: Flow;
  warnings: string[];
  model: string;
  attempts: number;
}

export const DESCRIPTION_MAX = 4000;

// The run outlives the page; edits wait until it ends.
export const flowRun = new Store<RunView | null>(null);

// Events are applied once a frame, so a run that sends a thousand outputs a
// second draws at most once a frame.
export function startRun(flow: Flow, onRefused: (e: string) => void, schedule: Schedule = frameSchedule): void {
  const view = startView(structuredClone(flow));
  let queued: FlowEvent[] = [];
  let cancel: (() => void) | null = null;
  const apply = () => {
    cancel = null;
    const events = queued;
    queued = [];
    flowRun.set((cur) => (cur ? reduceEvents(cur, events) : cur));
  };
  const ch = new Channel<FlowEvent>((ev) => {
    queued.push(ev);
    if (ev.type === 'finished') {
      cancel?.();
      apply();
      ch.close();
    } else if (!cancel) cancel = schedule(apply);
  });
  flowRun.set(view);
  invoke<string>('flow_run', { flow, onEvent: ch }).then(
    (runId) => flowRun.set((cur) => (cur && !cur.runId ? { ...cur, runId } : cur)),
    (e) => {
      ch.close();
      flowRun.set(null);
      onRefused(errorText(e));
    },
  );
}

function RouteChips({ text, onChange }: { text: string; onChange: (t: string) => void }) {
  const [adding, setAdding] = useState('');
  const list = routes(text);
  return (
    <div className="flow-chips" data-testid="route-chips">
      {list.map((r, i) => (
        <span key={`${r}/${i}`} className="chip">
          {r}{' '}
          <button className="icon" aria-label={`Remove route ${r}`} onClick={() => onChange(list.filter((_, j) => j !== i).join(', '))}>
            ×
          </button>
        </span>
      ))}
      <input
        value={adding}
        placeholder="add a route"
        aria-label="Add route"
        onChange={(e) => setAdding(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && adding.trim()) {
            onChange([...list, adding.trim()].join(', '));
            setAdding('');
          }
        }}
      />
    </div>
  );
}

function randomSeed(): string {
  return Math.floor(0x10000000 + Math.random() * 0xefffffff).toString(16).toUpperCase();
}

// The inspector's name for each setting.
const SETTING_LABELS: Record<string, string> = {
  title: 'Title',
  text: 'Text',
  template: 'Prompt',
  model: 'Model',
  project: 'Project folder',
  access: 'Access',
  routes: 'Routes',
  skill: 'Skill',
  seed: 'Seed',
  note: 'Question',
  command: 'Command',
  cwd: 'Working folder',
};
const labelOf = (k: string) => SETTING_LABELS[k] ?? k;

export const SHELL_INPUT_MARK = "Shell commands do not fill in {{input}}; the previous node's output is in $FLOW_INPUT.";

function Inspector({ node, models, readOnly, onSet }: { node: FlowNode; models: RemoteModel[]; readOnly: boolean; onSet: (key: string, value: string) => void }) {
  const v = (k: string) => node.config[k] ?? '';
  const area = (k: string, rows = 4, hint?: string) => (
    <label key={k}>
      {labelOf(k)}
      <textarea rows={rows} value={v(k)} onChange={(e) => onSet(k, e.target.value)} />
      {hint ? <span className="muted small">{hint}</span> : null}
    </label>
  );
  const folder = (k: string) => (
    <label key={k}>
      {labelOf(k)}
      <div className="row">
        <input className="grow" value={v(k)} onChange={(e) => onSet(k, e.target.value)} />
        <button type="button" className="small" onClick={() => void chooseFolder(`Choose the ${labelOf(k).toLowerCase()}`).then((p) => p && onSet(k, p))}>
          Choose…
        </button>
      </div>
    </label>
  );
  const field = (k: string) => {
    switch (k) {
      case 'template':
        return area(k, 5, 'Write {{input}} where the incoming text goes.');
      case 'text':
      case 'note':
        return area(k, 3);
      case 'command':
        return (
          <label key={k}>
            {labelOf(k)}
            <textarea rows={2} value={v(k)} onChange={(e) => onSet(k, e.target.value)} className="mono" />
            {shellHasInputMark(v(k)) ? (
              <span className="flow-warning small" role="status" data-testid="shell-input-mark">
                {SHELL_INPUT_MARK}{' '}
                <button type="button" className="small" onClick={() => onSet(k, withFlowInput(v(k)))}>
                  Use "$FLOW_INPUT"
                </button>
              </span>
            ) : (
              <span className="muted small">The previous node's output is in $FLOW_INPUT.</span>
            )}
          </label>
        );
      case 'model':
        return (
          <label key={k}>
            {labelOf(k)}
            <ModelPicker models={models} value={v(k)} auto={node.kind === 'agent' ? 'agent' : 'chat'} disabled={readOnly} onChange={(m) => onSet(k, m)} />
          </label>
        );
      case 'project':
      case 'cwd':
        return folder(k);
      case 'access':
        return (
          <label key={k}>
            {labelOf(k)}
            <select value={v(k) === 'auto' || v(k) === 'ask' ? v(k) : 'read-only'} onChange={(e) => onSet(k, e.target.value)}>
              <option value="ask">{accessLabel('ask', BUILT_IN)}</option>
              <option value="auto">{accessLabel('auto', BUILT_IN)}</option>
              <option value="read-only">{accessLabel('read_only', BUILT_IN)}</option>
            </select>
          </label>
        );
      case 'routes':
        return (
          <label key={k}>
            {labelOf(k)}
            <RouteChips text={v(k)} onChange={(t) => onSet(k, t)} />
          </label>
        );
      case 'continueOnError':
        return (
          <label key={k} className="check">
            <input type="checkbox" checked={v(k) === '1'} onChange={(e) => onSet(k, e.target.checked ? '1' : '')} /> Continue when the command fails
          </label>
        );
      case 'seed':
        return (
          <label key={k}>
            {labelOf(k)}
            <div className="row">
              <input className="grow mono" value={v(k)} onChange={(e) => onSet(k, e.target.value)} placeholder="random" />
              <button type="button" className="small" onClick={() => onSet(k, randomSeed())}>
                Roll
              </button>
            </div>
          </label>
        );
      default:
        return (
          <label key={k}>
            {labelOf(k)}
            <input value={v(k)} onChange={(e) => onSet(k, e.target.value)} />
          </label>
        );
    }
  };
  return (
    <fieldset className="form flow-inspector" disabled={readOnly} data-testid="inspector">
      <legend>
        <KindIcon kind={node.kind} /> {nodeTitle(node)}
      </legend>
      <label>
        {labelOf('title')}
        <input value={v('title')} placeholder={kindInfo(node.kind).title} onChange={(e) => onSet('title', e.target.value)} />
      </label>
      {kindInfo(node.kind).settings.map(field)}
    </fieldset>
  );
}

function RunStatus({ status }: { status: string }) {
  return <Badge kind={status === 'done' ? 'ok' : status === 'failed' ? 'error' : 'idle'}>{stateWord(status)}</Badge>;
}

function RunPanel({ view, onStop }: { view: RunView; onStop: () => void }) {
  const [opened, setOpened] = useState<string | null>(null);
  const toggle = useCallback((id: string) => setOpened((o) => (o === id ? null : id)), []);
  const decide = (nodeId: string, allow: boolean) => {
    if (view.runId) void invoke('flow_decide', { runId: view.runId, nodeId, allow });
  };
  const titleOf = (id: string) => {
    const n = view.flow.nodes.find((x) => x.id === id);
    return n ? nodeTitle(n) : id;
  };
  return (
    <section className="card flow-run" aria-label="Run" data-testid="flow-run">
      <div className="row">
        <h2 className="grow">Run</h2>
        {view.record ? (
          <span data-testid="run-status">
            <RunStatus status={view.record.status} />
          </span>
        ) : (
          <button onClick={onStop}>Stop</button>
        )}
      </div>
      {Object.entries(view.decisions).map(([id, d]) => (
        <div key={id} className="card flow-decision" data-testid="decision" data-node={id}>
          <strong>{d.note}</strong>
          <div className="muted small">{titleOf(id)}</div>
          <pre className={d.kind === 'shell' ? 'flow-text mono' : 'flow-text'}>{d.text}</pre>
          <div className="row">
            <button onClick={() => decide(id, true)}>Allow</button>
            <button className="danger" onClick={() => decide(id, false)}>
              Deny
            </button>
          </div>
        </div>
      ))}
      {Object.entries(view.sessions).map(([id, s]) => (
        <p key={id} className="small">
          {titleOf(id)}: <PlaceLink to={`/runs?id=${encodeURIComponent(s)}`}>open its agent run</PlaceLink>
        </p>
      ))}
      <div className="flow-outputs" aria-label="Node outputs" data-testid="run-record">
        {runRows(view).map((r) => (
          <NodeOutput key={r.id} row={r} open={opened === r.id} ended={!!view.record} onToggle={toggle} />
        ))}
      </div>
      <LogPane lines={view.record?.log ?? view.log} />
    </section>
  );
}

export const TAIL_LINES = 8;

// The last `n` lines of a text, after "…" when lines were left out.
export function tailLines(text: string, n: number): string {
  const lines = text.split('\n');
  if (text.endsWith('\n')) lines.pop();
  return lines.length > n ? ['…', ...lines.slice(-n)].join('\n') : lines.join('\n');
}

// A node's row: its state and its last lines, or all of them once opened; an
// output node's text, the run's result, in full once the run has ended. Only
// the rows whose values changed draw again, and only an opened one scrolls,
// so a run of many nodes keeps one scroller in the list.
type RowProps = { row: RunRow; open: boolean; ended: boolean; onToggle: (id: string) => void };
const sameRow = (a: RowProps, b: RowProps) =>
  a.open === b.open && a.ended === b.ended && a.onToggle === b.onToggle && (Object.keys(a.row) as (keyof RunRow)[]).every((k) => a.row[k] === b.row[k]);

const NodeOutput = memo(function NodeOutput({ row: r, open, ended, onToggle }: RowProps) {
  const result = ended && r.kind === 'output' && r.error === null;
  const text = r.error ?? r.output;
  return (
    <div className="flow-output" data-testid="node-output" data-node={r.id}>
      <div className="row">
        <button className="link small grow" aria-expanded={open} onClick={() => onToggle(r.id)}>
          {r.title}
        </button>
        {r.state ? <span className={`flow-state small state-${r.state}`}>{stateWord(r.state)}</span> : null}
      </div>
      {result ? (
        <div className="flow-text" data-testid="run-result">
          <Markdown text={r.output} />
        </div>
      ) : text ? (
        <pre className={open ? 'flow-text' : 'flow-text flow-tail'}>{open ? text : tailLines(text, TAIL_LINES)}</pre>
      ) : null}
    </div>
  );
}, sameRow);

const LOG_CHUNK = 100;

// Lines only ever join the log, so a full chunk never draws again: a new line
// costs the last chunk's block, not the whole log.
const LogChunk = memo(
  function LogChunk({ lines, from, to }: { lines: readonly string[]; from: number; to: number }) {
    return <div>{lines.slice(from, to).join('\n')}</div>;
  },
  (a, b) => a.from === b.from && a.to === b.to && a.lines[a.to - 1] === b.lines[b.to - 1],
);

function LogPane({ lines }: { lines: readonly string[] }) {
  const chunks: number[] = [];
  for (let from = 0; from < lines.length; from += LOG_CHUNK) chunks.push(from);
  return (
    <div className="flow-log" data-testid="flow-log">
      {chunks.map((from) => (
        <LogChunk key={from} lines={lines} from={from} to={Math.min(lines.length, from + LOG_CHUNK)} />
      ))}
    </div>
  );
}

// A stored run's nodes, as the Run panel lists them.
function RecordView({ record }: { record: RunRecord }) {
  const [opened, setOpened] = useState<string | null>(null);
  const toggle = useCallback((id: string) => setOpened((o) => (o === id ? null : id)), []);
  const view: RunView = { ...startView({ name: record.flow_name, nodes: [], edges: [] }), record };
  return (
    <div className="flow-outputs">
      {runRows(view).map((r) => (
        <NodeOutput key={r.id} row={r} open={opened === r.id} ended onToggle={toggle} />
      ))}
    </div>
  );
}

function durationText(a: string, b: string): string {
  const ms = new Date(b).getTime() - new Date(a).getTime();
  return Number.isFinite(ms) ? `${(ms / 1000).toFixed(1)} s` : '';
}

function History({ onClose }: { onClose: () => void }) {
  const list = useLoad(() => invoke<RunRecord[]>('flow_history', { limit: 100 }));
  const [open, setOpen] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  return (
    <section className="card" aria-label="History" data-testid="flow-history">
      <div className="row">
        <h2 className="grow">History</h2>
        <button className="danger" disabled={!list.value?.length} onClick={() => setConfirm(true)}>
          Clear history
        </button>
        <button onClick={onClose}>Close</button>
      </div>
      <ErrorText error={list.error} />
      <ul className="cards">
        {(list.value ?? []).map((r) => (
          <li key={r.id} data-testid="history-run">
            <button className="link" onClick={() => setOpen(open === r.id ? null : r.id)}>
              {r.flow_name}
            </button>{' '}
            <RunStatus status={r.status} />{' '}
            <span className="muted small">
              {formatTime(r.started_at)} · {durationText(r.started_at, r.finished_at)}
            </span>{' '}
            <span className="flow-strip" aria-label="Node states">
              {r.nodes.map((n) => (
                <span key={n.id} className={`flow-square state-${n.state}`} title={`${n.title}: ${stateWord(n.state)}`} />
              ))}
            </span>
            {open === r.id ? (
              <>
                <RecordView record={r} />
                <pre className="flow-log">{r.log.join('\n')}</pre>
              </>
            ) : null}
          </li>
        ))}
      </ul>
      {confirm ? (
        <ConfirmDialog
          title="Clear history"
          message="Remove every past flow run from the history?"
          confirmLabel="Clear"
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            invoke('flow_history_clear').then(list.reload, () => list.reload());
          }}
        />
      ) : null}
    </section>
  );
}

type Dialog =
  | { kind: 'input' }
  | { kind: 'open' }
  | { kind: 'templates' }
  | { kind: 'describe' }
  | { kind: 'conflict'; other: SavedFlow }
  | { kind: 'save-template' }
  | { kind: 'delete-saved'; file: string; name: string }
  | null;

export function FlowsPage() {
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [flow, setFlow] = useState<Flow | null>(null);
  const [openedFrom, setOpenedFrom] = useState<string | null>(null);
  const [selected, setSelected] = useState<{ node?: string; wire?: string } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [history, setHistory] = useState(false);
  // The last draft's model, attempts and warnings, until the flow is replaced.
  const [drafted, setDrafted] = useState<Omit<Draft, 'flow'> | null>(null);
  const run = useStore(flowRun);
  const live = !!run && !run.record;
  useAutosave(flow, setError);
  const [edits, setEdits] = useState<EditHistory>(NO_HISTORY);
  const centre = useRef<ViewCentre | null>(null);
  // A flow that replaces the whole drawing starts a new history.
  const replace = (f: Flow) => {
    setFlow(f);
    setEdits(NO_HISTORY);
  };

  // Ctrl+Z and Ctrl+Shift+Z, except where a field keeps its own undo.
  const step = useRef<(redo: boolean) => void>(() => {});
  step.current = (redo: boolean) => {
    if (!flow || live) return;
    const next = redo ? redone(edits, flow) : undone(edits, flow);
    if (!next) return;
    setFlow(next.flow);
    setEdits(next.history);
    setSelected(null);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'z') return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
      e.preventDefault();
      step.current(e.shiftKey);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    invoke<Flow | null>('flow_autosave_get').then(
      (f) => setFlow(f ?? structuredClone(EMPTY_FLOW)),
      () => setFlow(structuredClone(EMPTY_FLOW)),
    );
  }, []);

  if (!flow) return <div className="page">Loading…</div>;
  // A run keeps the flow it started with; the canvas shows that one meanwhile.
  const shown = live ? run.flow : flow;
  const node = selected?.node ? shown.nodes.find((n) => n.id === selected.node) : undefined;
  const edit = (f: Flow, field: string | null = null) => {
    if (live || f === flow) return;
    setEdits((h) => recorded(h, flow, field));
    setFlow(f);
  };

  const save = async (overwrite: boolean) => {
    setError(null);
    try {
      if (!overwrite) {
        const other = await invoke<SavedFlow | null>('flow_save_check', { flow, openedFrom });
        if (other) {
          setDialog({ kind: 'conflict', other });
          return;
        }
      }
      const saved = await invoke<SavedFlow>('flow_save', { flow, openedFrom, overwrite });
      setOpenedFrom(saved.file);
      setProblem(`Saved as ${saved.name}.`);
    } catch (e) {
      setError(e);
    }
  };

  // A new node takes the first free spot nearest the middle of the view.
  const add = (kind: NodeKind) => {
    const { x, y } = freeSpot(flow.nodes, centre.current?.() ?? { x: 0, y: 0 });
    const made = addNode(flow, kind, x, y);
    edit(made.flow);
    setSelected({ node: made.id });
  };

  return (
    <div className="page flows-page" data-testid="flows-page">
      <div className="row wrap flow-toolbar">
        <input className="flow-name" aria-label="Flow name" value={flow.name} disabled={live} onChange={(e) => edit({ ...flow, name: e.target.value }, 'name')} />
        <button onClick={() => void save(false)} disabled={live}>
          Save
        </button>
        <button onClick={() => setDialog({ kind: 'open' })} disabled={live}>
          Open
        </button>
        <button onClick={() => setDialog({ kind: 'templates' })} disabled={live}>
          Templates
        </button>
        <button onClick={() => setDialog({ kind: 'describe' })} disabled={live}>
          Describe
        </button>
        <button
          onClick={() => {
            setProblem(null);
            if (startsNeedingInput(flow).length) setDialog({ kind: 'input' });
            else startRun(flow, (e) => setProblem(e));
          }}
          disabled={live}
        >
          Run
        </button>
        <button onClick={() => step.current(false)} disabled={live || !edits.past.length} title="Ctrl+Z">
          Undo
        </button>
        <button onClick={() => step.current(true)} disabled={live || !edits.future.length} title="Ctrl+Shift+Z">
          Redo
        </button>
        <button onClick={() => setHistory((h) => !h)}>History</button>
      </div>
      {problem ? (
        <p className="plain small" role="status" data-testid="flow-problem">
          {problem}
        </p>
      ) : null}
      {drafted ? <DraftNotes draft={drafted} onClose={() => setDrafted(null)} /> : null}
      <ErrorText error={error ?? models.error} />
      <div className="flow-palette row wrap" aria-label="Add a node">
        {KINDS.map((k) => (
          <button key={k.kind} className={`small kind-${k.kind}`} disabled={live} onClick={() => add(k.kind)}>
            <KindIcon kind={k.kind} /> {k.title}
          </button>
        ))}
      </div>
      <div className="flow-main">
        <FlowCanvas
          flow={shown}
          readOnly={live}
          run={run}
          selected={selected}
          onSelect={setSelected}
          onChange={edit}
          centre={centre}
          onProblem={setProblem}
          onDelete={() => {
            if (selected?.node) edit(removeNode(flow, selected.node));
            else if (selected?.wire) edit(removeWire(flow, selected.wire));
            setSelected(null);
          }}
        />
        <div className="flow-side">
          {node ? <Inspector node={node} models={models.value ?? []} readOnly={live} onSet={(k, v) => edit(setConfig(flow, node.id, k, v), `${node.id}/${k}`)} /> : <p className="muted small">Select a node to edit its settings.</p>}
          {run ? <RunPanel view={run} onStop={() => run.runId && void invoke('flow_stop', { runId: run.runId }).catch(setError)} /> : null}
          {history ? <History onClose={() => setHistory(false)} /> : null}
        </div>
      </div>
      {dialog?.kind === 'input' ? (
        <InputDialog
          flow={flow}
          onClose={() => setDialog(null)}
          onRun={(texts) => {
            setDialog(null);
            let f = flow;
            for (const [id, text] of texts) if ((f.nodes.find((n) => n.id === id)?.config.text ?? '') !== text) f = setConfig(f, id, 'text', text);
            edit(f);
            startRun(f, (e) => setProblem(e));
          }}
        />
      ) : null}
      {dialog?.kind === 'conflict' ? (
        <ConfirmDialog
          title="Replace the saved flow?"
          message={`A different saved flow is named "${dialog.other.name}" (${countText(dialog.other.nodes, 'node')}, saved ${formatTime(dialog.other.updated_at)}). Replace it?`}
          confirmLabel="Replace"
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            void save(true);
          }}
        />
      ) : null}
      {dialog?.kind === 'open' ? (
        <OpenDialog
          onClose={() => setDialog(null)}
          onOpen={(f, file) => {
            replace(f);
            setDrafted(null);
            setOpenedFrom(file);
            setSelected(null);
            setDialog(null);
          }}
        />
      ) : null}
      {dialog?.kind === 'templates' ? (
        <TemplatesDialog
          flow={flow}
          onClose={() => setDialog(null)}
          onUse={(f) => {
            replace(structuredClone(f));
            setDrafted(null);
            setOpenedFrom(null);
            setSelected(null);
            setDialog(null);
          }}
        />
      ) : null}
      {dialog?.kind === 'describe' ? (
        <DescribeDialog
          models={models.value ?? []}
          onClose={() => setDialog(null)}
          onDraft={({ flow: drawn, ...notes }) => {
            replace(drawn);
            setOpenedFrom(null);
            setSelected(null);
            setDialog(null);
            setProblem(null);
            setDrafted(notes);
          }}
        />
      ) : null}
    </div>
  );
}

// The text each START node hands on, asked before a run whose first nodes
// use it; Cancel starts nothing.
function InputDialog({ flow, onClose, onRun }: { flow: Flow; onClose: () => void; onRun: (texts: [string, string][]) => void }) {
  const starts = startsNeedingInput(flow);
  const [texts, setTexts] = useState<string[]>(() => starts.map((s) => s.config.text ?? ''));
  return (
    <Modal title="Input for this run" onClose={onClose}>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          onRun(starts.map((s, i) => [s.id, texts[i]]));
        }}
      >
        {starts.map((s, i) => (
          <label key={s.id}>
            {starts.length > 1 ? `What ${nodeTitle(s)} hands on` : 'What the flow starts with'}
            <textarea
              rows={5}
              autoFocus={i === 0}
              value={texts[i]}
              data-testid="run-input"
              onChange={(e) => setTexts(texts.map((t, j) => (j === i ? e.target.value : t)))}
            />
          </label>
        ))}
        <p className="muted small">The first {starts.length > 1 ? 'nodes use' : 'node uses'} this text as its input. It is kept in the START node's text.</p>
        <FormActions onCancel={onClose} submit="Run" />
      </form>
    </Modal>
  );
}

function DraftNotes({ draft, onClose }: { draft: Omit<Draft, 'flow'>; onClose: () => void }) {
  return (
    <section className="card flow-draft" aria-label="Draft" data-testid="draft">
      <div className="row">
        <span className="grow small">
          Drafted with {draft.model} in {countText(draft.attempts, 'attempt')}.
        </span>
        <button className="small" onClick={onClose}>
          Dismiss
        </button>
      </div>
      {draft.warnings.length ? (
        <ul className="small" data-testid="draft-warnings">
          {draft.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function Modal({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  return (
    <div className="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="modal flow-modal" role="dialog" aria-modal="true" aria-label={title}>
        <div className="row">
          <h2 className="grow">{title}</h2>
          <button onClick={onClose}>Close</button>
        </div>
        {children}
      </div>
    </div>
  );
}

function OpenDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (f: Flow, file: string) => void }) {
  const list = useLoad(() => invoke<SavedFlow[]>('flow_saved_list'));
  const [error, setError] = useState<unknown>(null);
  const [toDelete, setToDelete] = useState<SavedFlow | null>(null);
  return (
    <Modal title="Open a saved flow" onClose={onClose}>
      <ErrorText error={list.error ?? error} />
      {list.value?.length ? (
        <table className="table" data-testid="saved-flows">
          <tbody>
            {list.value.map((s) => (
              <tr key={s.file}>
                <td>
                  <button className="link" onClick={() => invoke<Flow>('flow_load', { file: s.file }).then((f) => onOpen(f, s.file), setError)}>
                    {s.name}
                  </button>
                </td>
                <td className="small">{countText(s.nodes, 'node')}</td>
                <td className="small muted">{formatTime(s.updated_at)}</td>
                <td>
                  <button className="small danger" onClick={() => setToDelete(s)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="muted">No saved flows.</p>
      )}
      {toDelete ? (
        <ConfirmDialog
          title="Delete saved flow"
          message={`Delete the saved flow "${toDelete.name}"?`}
          confirmLabel="Delete"
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const file = toDelete.file;
            setToDelete(null);
            invoke('flow_delete_saved', { file }).then(list.reload, setError);
          }}
        />
      ) : null}
    </Modal>
  );
}

function TemplatesDialog({ flow, onClose, onUse }: { flow: Flow; onClose: () => void; onUse: (f: Flow) => void }) {
  const list = useLoad(() => invoke<TemplateInfo[]>('flow_templates'));
  const [error, setError] = useState<unknown>(null);
  const [saving, setSaving] = useState<{ name: string; blurb: string } | null>(null);
  const groups: [string, TemplateInfo[]][] = [
    ['BUILT-IN', (list.value ?? []).filter((t) => t.category === 'BUILT-IN')],
    ['MINE', (list.value ?? []).filter((t) => t.category !== 'BUILT-IN')],
  ];
  return (
    <Modal title="Templates" onClose={onClose}>
      <ErrorText error={list.error ?? error} />
      <div className="row">
        <button onClick={() => setSaving({ name: flow.name, blurb: '' })}>Save as template</button>
      </div>
      {saving ? (
        <div className="card form">
          <label>
            Name
            <input value={saving.name} onChange={(e) => setSaving({ ...saving, name: e.target.value })} />
          </label>
          <label>
            Blurb
            <input value={saving.blurb} onChange={(e) => setSaving({ ...saving, blurb: e.target.value })} />
          </label>
          <div className="row end">
            <button onClick={() => setSaving(null)}>Cancel</button>
            <button
              onClick={() =>
                invoke('flow_template_save', { name: saving.name, blurb: saving.blurb, flow }).then(() => {
                  setSaving(null);
                  list.reload();
                }, setError)
              }
            >
              Save
            </button>
          </div>
        </div>
      ) : null}
      {groups.map(([name, items]) => (
        <section key={name} aria-label={name}>
          <h3>{name}</h3>
          {items.length ? null : <p className="muted small">None yet.</p>}
          <div className="flow-templates">
            {items.map((t) => (
              <div key={t.id} className="card flow-template" data-testid="template" data-id={t.id}>
                <GraphDrawing flow={t.flow} />
                <strong>{t.name}</strong>
                <p className="muted small">{t.blurb}</p>
                <div className="row">
                  <button className="small" onClick={() => onUse(t.flow)}>
                    Use
                  </button>
                  {t.file ? (
                    <button className="small danger" onClick={() => invoke('flow_template_delete', { file: t.file }).then(list.reload, setError)}>
                      Delete
                    </button>
                  ) : null}
                </div>
              </div>
            ))}
          </div>
        </section>
      ))}
    </Modal>
  );
}

function DescribeDialog({ models, onClose, onDraft }: { models: RemoteModel[]; onClose: () => void; onDraft: (d: Draft) => void }) {
  const [text, setText] = useState('');
  const [model, setModel] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const go = async () => {
    setBusy(true);
    setError(null);
    try {
      onDraft(await invoke<Draft>('flow_describe', { description: text, model: model || null }));
    } catch (e) {
      setError(e);
    }
    setBusy(false);
  };
  return (
    <Modal title="Describe a flow" onClose={onClose}>
      <label className="form-field">
        What should the flow do?
        <textarea rows={6} maxLength={DESCRIPTION_MAX} value={text} onChange={(e) => setText(e.target.value)} data-testid="describe-text" />
      </label>
      <div className="muted small" data-testid="describe-count">
        {text.length.toLocaleString('en-US')} / {DESCRIPTION_MAX.toLocaleString('en-US')}
      </div>
      <label>
        Model <ModelPicker models={models} value={model} auto="draft" onChange={setModel} />
      </label>
      <ErrorText error={error} />
      <div className="row end">
        {busy ? (
          <>
            <span className="spinner" aria-hidden="true" /> <span className="muted small">Drafting…</span>
            <button onClick={() => void invoke('flow_describe_cancel')}>Cancel</button>
          </>
        ) : (
          <button disabled={!text.trim()} onClick={() => void go()}>
            Draft
          </button>
        )}
      </div>
    </Modal>
  );
}
