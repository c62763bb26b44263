import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { ConfirmDialog, countText, ErrorText, useLoad } from '../ui/common';
import { blankSprite, claudePrompt, exportText, readClaudeAnswer, type Sprite } from './sprites';
import './images.css';

// The "move" animation played at the sprite's speed.
function Preview({ sprite }: { sprite: Sprite }) {
  const frames = sprite.anims.move ?? [];
  const [i, setI] = useState(0);
  useEffect(() => {
    if (frames.length < 2) return;
    const t = setInterval(() => setI((n) => n + 1), 1000 / Math.max(0.5, Math.min(60, sprite.fps || 6)));
    return () => clearInterval(t);
  }, [frames.length, sprite.fps]);
  const frame = frames.length ? frames[i % frames.length] : [];
  return (
    <pre className="studio-preview" data-testid="sprite-preview" aria-label="Preview">
      {frame.join('\n')}
    </pre>
  );
}

function AnimEditor(props: { name: string; frames: string[][]; onRename: (n: string) => void; onFrames: (f: string[][]) => void; onRemove: () => void }) {
  return (
    <div className="studio-anim" data-testid="anim" data-name={props.name}>
      <div className="row">
        <input aria-label="Animation name" value={props.name} onChange={(e) => props.onRename(e.target.value)} />
        <span className="muted small grow">{countText(props.frames.length, 'frame')}</span>
        <button className="small" onClick={() => props.onFrames([...props.frames, props.frames.at(-1) ?? ['']])}>
          Add frame
        </button>
        <button className="small" onClick={props.onRemove}>
          Remove
        </button>
      </div>
      <div className="studio-frames">
        {props.frames.map((f, i) => (
          <div key={i}>
            <textarea
              className="studio-frame"
              rows={Math.max(3, f.length)}
              value={f.join('\n')}
              aria-label={`Frame ${i + 1} of ${props.name}`}
              onChange={(e) => props.onFrames(props.frames.map((x, j) => (j === i ? e.target.value.split('\n') : x)))}
            />
            {props.frames.length > 1 ? (
              <button className="small" onClick={() => props.onFrames(props.frames.filter((_, j) => j !== i))}>
                Remove frame
              </button>
            ) : null}
          </div>
        ))}
      </div>
    </div>
  );
}

export function StudioPage() {
  const list = useLoad(() => invoke<Sprite[]>('studio_sprites_list'));
  const [s, setS] = useState<Sprite>(blankSprite);
  const [idea, setIdea] = useState('');
  const [asking, setAsking] = useState(false);
  const [raw, setRaw] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState<string | null>(null);
  const [toDelete, setToDelete] = useState<string | null>(null);
  // Animation names in editing order; the record keeps them as a map.
  const names = Object.keys(s.anims);

  const set = (patch: Partial<Sprite>) => {
    setNote(null);
    setS((cur) => ({ ...cur, ...patch }));
  };
  const setAnims = (entries: [string, string[][]][]) => set({ anims: Object.fromEntries(entries) });

  const save = async () => {
    setError(null);
    try {
      await invoke('studio_sprite_save', { sprite: s });
      setNote('Saved.');
      list.reload();
    } catch (e) {
      setError(e);
    }
  };

  const ask = async () => {
    setError(null);
    setRaw(null);
    setAsking(true);
    try {
      const answer = await invoke<string>('sprites_ask_claude', { prompt: claudePrompt(s, idea) });
      const anims = readClaudeAnswer(answer);
      if (anims) set({ anims });
      else setRaw(answer);
    } catch (e) {
      setError(e);
    }
    setAsking(false);
  };

  const exportAs = async () => {
    setError(null);
    try {
      const path = await invoke<string | null>('plugin:dialog|save', {
        options: { title: 'Export the sprite', defaultPath: `${s.id || 'sprite'}.html`, filters: [{ name: 'Web page', extensions: ['html'] }, { name: 'Text', extensions: ['txt'] }] },
      });
      if (!path) return;
      const kind = path.toLowerCase().endsWith('.txt') ? 'txt' : 'html';
      await invoke('studio_save_text', { path, content: exportText(s, kind) });
      setNote(`Exported to ${path}.`);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="page studio-page" data-testid="studio-page">
      <h1>Sprite studio</h1>
      <ErrorText error={list.error ?? error} />
      <div className="studio-layout">
        <div>
          <button onClick={() => setS(blankSprite())}>New sprite</button>
          <ul className="studio-list" data-testid="sprites">
            {(list.value ?? []).map((x) => (
              <li key={x.id}>
                <button className={x.id === s.id ? 'link selected' : 'link'} data-id={x.id} onClick={() => setS(structuredClone(x))}>
                  {x.name || x.id}
                </button>
              </li>
            ))}
          </ul>
        </div>
        <section className="form" aria-label="Editor">
          <div className="row wrap">
            <label>
              Id
              <input value={s.id} onChange={(e) => set({ id: e.target.value })} data-testid="sprite-id" />
            </label>
            <label>
              Name
              <input value={s.name} onChange={(e) => set({ name: e.target.value })} data-testid="sprite-name" />
            </label>
          </div>
          <div className="row wrap">
            <label className="check">
              <input type="checkbox" checked={s.facesRight} onChange={(e) => set({ facesRight: e.target.checked })} /> Faces right
            </label>
            <label>
              fps
              <input type="number" min={1} max={60} value={s.fps} onChange={(e) => set({ fps: Number(e.target.value) })} />
            </label>
            <label>
              Motion
              <input value={s.motion} onChange={(e) => set({ motion: e.target.value })} />
            </label>
          </div>
          {names.map((name, k) => (
            <AnimEditor
              key={k}
              name={name}
              frames={s.anims[name]}
              onRename={(n) => setAnims(names.map((x) => [x === name ? n : x, s.anims[x]]))}
              onFrames={(f) => setAnims(names.map((x) => [x, x === name ? f : s.anims[x]]))}
              onRemove={() => setAnims(names.filter((x) => x !== name).map((x) => [x, s.anims[x]]))}
            />
          ))}
          <button className="small" onClick={() => setAnims([...names.map((x): [string, string[][]] => [x, s.anims[x]]), [names.includes('move') ? `anim${names.length + 1}` : 'move', [['']]]])}>
            Add animation
          </button>
          {!('move' in s.anims) ? <p className="warn small">A sprite needs a "move" animation.</p> : null}
          <div className="row wrap">
            <button onClick={() => void save()}>Save</button>
            <button className="danger" disabled={!list.value?.some((x) => x.id === s.id)} onClick={() => setToDelete(s.id)}>
              Delete
            </button>
            <button onClick={() => void exportAs()}>Export</button>
            {note ? <span className="muted small">{note}</span> : null}
          </div>
        </section>
        <section aria-label="Preview and Claude">
          <Preview sprite={s} />
          <label className="form-field">
            What it is
            <textarea rows={2} value={idea} onChange={(e) => setIdea(e.target.value)} placeholder="a small robot with a jetpack" />
          </label>
          <div className="row">
            <button disabled={asking} onClick={() => void ask()}>
              Ask Claude
            </button>
            <button disabled={!asking} onClick={() => void invoke('sprites_cancel_claude')}>
              Stop
            </button>
            {asking ? <span className="muted small">Waiting for claude…</span> : null}
          </div>
          {raw !== null ? (
            <div data-testid="claude-raw">
              <p className="warn small">The answer held no frames that could be read:</p>
              <pre className="studio-raw">{raw}</pre>
            </div>
          ) : null}
        </section>
      </div>
      {toDelete ? (
        <ConfirmDialog
          title="Delete sprite"
          message={`Delete the sprite ${toDelete}?`}
          confirmLabel="Delete"
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const id = toDelete;
            setToDelete(null);
            invoke('studio_sprite_delete', { id }).then(() => {
              setS(blankSprite());
              list.reload();
            }, setError);
          }}
        />
      ) : null}
    </div>
  );
}
