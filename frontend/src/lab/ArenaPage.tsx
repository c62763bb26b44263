import { canChat } from '../ui/ModelPicker';
import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import { Markdown, StreamingReply } from '../markdown/Markdown';
import type { RemoteModel } from '../types';
import { Badge, ConfirmDialog, countText, ErrorText, formatTime, useLoad } from '../ui/common';
import { arenaRecord, arenaRun, cancelArena, startArena, type ArenaRecord, type Pane } from './arena';
import { newId, useStore } from './store';
import './lab.css';
import { cutChars } from '../ui/text';

const MAX_MODELS = 6;

function PaneStats({ p }: { p: Pane }) {
  if (p.state === 'waiting') return <div className="arena-stats">Waiting for its turn…</div>;
  if (p.state === 'streaming') return <div className="arena-stats">Answering…</div>;
  if (p.state === 'error') return null;
  return (
    <div className="arena-stats" data-testid="pane-stats">
      {p.seconds.toFixed(1)} s · {p.tokens_per_second.toFixed(1)} tok/s · {countText(p.tokens, 'token')} · first token {p.first_token.toFixed(2)} s
      {p.state === 'cancelled' ? ' · cancelled' : ''}
    </div>
  );
}

function RecordView({ record }: { record: ArenaRecord }) {
  return (
    <div className="arena-panes">
      {record.entries.map((e, i) => (
        <div key={i} className={e.model === record.winner ? 'card arena-pane winner' : 'card arena-pane'}>
          <div className="row">
            <strong className="grow">{e.model}</strong>
            {e.model === record.winner ? <Badge kind="ok">winner</Badge> : null}
            <Badge kind={e.state === 'done' ? 'ok' : e.state === 'error' ? 'error' : 'warn'}>{e.state}</Badge>
          </div>
          {e.state === 'error' ? <p className="error">{e.text}</p> : <Markdown text={e.text} />}
          <div className="arena-stats">
            {e.seconds.toFixed(1)} s · {e.tokens_per_second.toFixed(1)} tok/s
          </div>
        </div>
      ))}
    </div>
  );
}

export function ArenaPage() {
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const log = useLoad(() => invoke<ArenaRecord[]>('arena_log'));
  const run = useStore(arenaRun);
  const [prompt, setPrompt] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [winner, setWinner] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [open, setOpen] = useState<ArenaRecord | null>(null);
  const [confirm, setConfirm] = useState<{ id?: string; label: string } | null>(null);
  const [error, setError] = useState<unknown>(null);

  const toggle = (id: string) =>
    setChosen((cur) => (cur.includes(id) ? cur.filter((m) => m !== id) : cur.length < MAX_MODELS ? [...cur, id] : cur));

  const start = () => {
    setWinner(null);
    setSaved(null);
    setError(null);
    startArena(chosen, prompt);
  };

  const save = async () => {
    if (!run) return;
    const record = arenaRecord(run, winner, new Date(), newId());
    try {
      log.setValue(await invoke<ArenaRecord[]>('arena_log_save', { record }));
      setSaved(record.id);
    } catch (e) {
      setError(e);
    }
  };

  const remove = async (id?: string) => {
    try {
      log.setValue(await invoke<ArenaRecord[]>('arena_log_delete', id ? { id } : {}));
      if (!id || open?.id === id) setOpen(null);
    } catch (e) {
      setError(e);
    }
  };

  const finished = run && !run.running && run.panes.length > 0;
  return (
    <div className="page arena-page" data-testid="arena-page">
      <h1>Model arena</h1>
      <ErrorText error={models.error ?? log.error ?? error} />
      <section className="card" aria-label="New arena">
        <label className="form-field">
          Prompt
          <textarea rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} data-testid="arena-prompt" />
        </label>
        <div className="muted small">Pick 2 to {MAX_MODELS} models ({chosen.length} picked).</div>
        <div className="arena-models">
          {(models.value ?? []).filter(canChat).map((m) => (
            <label key={m.id} className="check">
              <input
                type="checkbox"
                checked={chosen.includes(m.id)}
                disabled={!chosen.includes(m.id) && chosen.length >= MAX_MODELS}
                onChange={() => toggle(m.id)}
                data-model={m.id}
              />
              {m.id}
            </label>
          ))}
        </div>
        <div className="row">
          <button disabled={!!run?.running || chosen.length < 2 || !prompt.trim()} onClick={start}>
            Run
          </button>
          <button disabled={!run?.running} onClick={cancelArena}>
            Cancel
          </button>
        </div>
        <ErrorText error={run?.error} />
      </section>
      {run && run.panes.length ? (
        <section aria-label="Answers">
          <div className="arena-panes" data-testid="arena-panes">
            {run.panes.map((p, i) => (
              <div key={`${run.runId}/${i}`} className={winner === p.model ? 'card arena-pane winner' : 'card arena-pane'} data-testid="arena-pane">
                <div className="row">
                  <strong className="grow">{p.model}</strong>
                  {finished && p.state === 'done' ? (
                    <label className="check small">
                      <input type="radio" name="winner" checked={winner === p.model} onChange={() => setWinner(p.model)} /> Winner
                    </label>
                  ) : null}
                </div>
                <StreamingReply stream={p.stream} />
                {p.error ? <p className="error">{p.error}</p> : null}
                <PaneStats p={p} />
              </div>
            ))}
          </div>
          {finished ? (
            <div className="row">
              <button onClick={() => void save()} disabled={saved !== null}>
                {saved ? 'Saved' : 'Save'}
              </button>
              <span className="muted small">{winner ? `Winner: ${winner}` : 'No winner picked.'}</span>
            </div>
          ) : null}
        </section>
      ) : null}
      <section className="card" aria-label="Arena log">
        <div className="row">
          <h2 className="grow">Log</h2>
          <button className="danger" disabled={!log.value?.length} onClick={() => setConfirm({ label: 'every saved arena' })}>
            Delete all
          </button>
        </div>
        {log.value?.length ? (
          <ul className="cards" data-testid="arena-log">
            {log.value.map((r) => (
              <li key={r.id} className="row" data-id={r.id}>
                <button className="link grow" onClick={() => setOpen(open?.id === r.id ? null : r)}>
                  {cutChars(r.prompt, 80)}
                </button>
                <span className="muted small">
                  {countText(r.entries.length, 'model')} · {r.winner ? `winner ${r.winner}` : 'no winner'} · {formatTime(r.at)}
                </span>
                <button className="small danger" onClick={() => setConfirm({ id: r.id, label: 'this saved arena' })}>
                  Delete
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted">No saved arenas.</p>
        )}
        {open ? (
          <div data-testid="arena-record">
            <p className="plain">{open.prompt}</p>
            <RecordView record={open} />
          </div>
        ) : null}
      </section>
      {confirm ? (
        <ConfirmDialog
          title="Delete"
          message={`Delete ${confirm.label}?`}
          confirmLabel="Delete"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const id = confirm.id;
            setConfirm(null);
            void remove(id);
          }}
        />
      ) : null}
    </div>
  );
}
