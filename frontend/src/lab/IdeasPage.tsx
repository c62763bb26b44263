import { canChat, ModelPicker } from '../ui/ModelPicker';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { StreamingReply } from '../markdown/Markdown';
import type { ReplyStream } from '../chat/stream';
import type { RemoteModel } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { cancelIdea, generate, ideas, parseIdea, roll, type Reels } from './ideas';
import { useStore } from './store';
import './lab.css';

const ITEM = 32;
const LAPS = 3;

// One reel: its entries repeated, moved so that the pick sits in the middle.
function Reel({ name, entries, pick, spin, locked, onLock }: { name: string; entries: string[]; pick: string | null; spin: number; locked: boolean; onLock: (v: boolean) => void }) {
  const inReel = pick !== null ? entries.indexOf(pick) : -1;
  const strip = pick !== null && inReel === -1 ? [...entries, pick] : entries;
  const at = pick === null ? 0 : inReel === -1 ? strip.length - 1 : inReel;
  // Each roll goes round a few more times before it lands.
  const lap = locked ? 0 : spin % 2 === 0 ? LAPS - 1 : LAPS - 2;
  const items: string[] = [];
  for (let l = 0; l < LAPS; l++) items.push(...strip);
  const index = lap * strip.length + at;
  return (
    <div className="reel" data-testid="reel">
      <div className="reel-name">
        <span>{name}</span>
        <label className="check small">
          <input type="checkbox" checked={locked} disabled={pick === null} onChange={(e) => onLock(e.target.checked)} aria-label={`Lock ${name}`} />
          Lock
        </label>
      </div>
      <div className="reel-window">
        <div className="reel-strip" style={{ transform: `translateY(${(1 - index) * ITEM}px)` }}>
          {items.map((e, i) => (
            <div key={i} className={i === index ? 'reel-item picked' : 'reel-item'} aria-hidden={i !== index}>
              {e}
            </div>
          ))}
        </div>
      </div>
      <div className="sr-pick" data-testid="pick">
        {pick ?? ''}
      </div>
    </div>
  );
}

function useEnded(stream: ReplyStream | null): boolean {
  return useSyncExternalStore(
    (cb) => (stream ? stream.onEnd(cb) : () => {}),
    () => (stream ? stream.state !== 'streaming' : true),
  );
}

export function IdeaCardView({ text }: { text: string }) {
  const card = parseIdea(text);
  if (!card) return <div className="plain" data-testid="idea-plain">{text}</div>;
  return (
    <dl className="idea-card" data-testid="idea-card">
      <dt>TITLE</dt>
      <dd>
        <h2>{card.title}</h2>
      </dd>
      <dt>PITCH</dt>
      <dd>{card.pitch}</dd>
      <dt>HOW IT WORKS</dt>
      <dd>
        <ul>
          {card.how.map((h, i) => (
            <li key={i}>{h}</li>
          ))}
        </ul>
      </dd>
      <dt>FIRST STEP</dt>
      <dd>{card.first}</dd>
    </dl>
  );
}

export function IdeasPage() {
  const reels = useLoad(() => invoke<Reels>('idea_reels'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const s = useStore(ideas);
  const [seed, setSeed] = useState(s.roll?.seed ?? '');
  const [spin, setSpin] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const gen = s.gen;
  const ended = useEnded(gen?.stream ?? null);

  useEffect(() => {
    const all = (models.value ?? []).filter(canChat);
    if (!s.model && all.length) ideas.set((cur) => ({ ...cur, model: all[0].id }));
  }, [models.value, s.model]);

  const doRoll = async () => {
    setError(null);
    try {
      const r = await roll(seed);
      setSeed(r.seed);
      setSpin((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const names = reels.value?.names ?? ['DOMAIN', 'TWIST', 'CONSTRAINT'];
  return (
    <div className="page ideas-page" data-testid="ideas-page">
      <h1>Ideas</h1>
      <ErrorText error={reels.error ?? models.error ?? error} />
      <div className="row wrap">
        <label>
          Seed
          <input value={seed} onChange={(e) => setSeed(e.target.value)} placeholder="random" data-testid="idea-seed" spellCheck={false} />
        </label>
        <button onClick={() => void doRoll()}>Roll</button>
      </div>
      <div className="ideas-reels">
        {names.map((name, i) => (
          <Reel
            key={name}
            name={name}
            entries={reels.value?.reels[i] ?? []}
            pick={s.roll?.picks[i] ?? null}
            spin={spin}
            locked={s.locked[i]}
            onLock={(v) => ideas.set((cur) => ({ ...cur, locked: cur.locked.map((l, j) => (j === i ? v : l)) }))}
          />
        ))}
      </div>
      <div className="row wrap">
        <label>
          Model
          <ModelPicker models={models.value ?? []} value={s.model} testId="idea-model" onChange={(model) => ideas.set((cur) => ({ ...cur, model }))} />
        </label>
        <button disabled={!s.roll || !!gen?.running} onClick={generate}>
          Generate
        </button>
        <button disabled={!gen?.running} onClick={cancelIdea}>
          Cancel
        </button>
      </div>
      {gen ? (
        <section className="card" aria-label="Idea" data-testid="idea">
          <div className="muted small">{gen.picks.join(' · ')}</div>
          {ended && !gen.stream.error ? <IdeaCardView text={gen.stream.parts.answer} /> : <StreamingReply key={gen.genId} stream={gen.stream} />}
          {gen.stream.error ? <p className="error">{gen.stream.error}</p> : null}
        </section>
      ) : null}
    </div>
  );
}
