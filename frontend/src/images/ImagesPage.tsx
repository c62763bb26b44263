import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { useStore } from '../lab/store';
import { Markdown } from '../markdown/Markdown';
import { Badge, ConfirmDialog, countText, ErrorText, formatTime, useLoad } from '../ui/common';
import {
  assetUrl,
  generate,
  generation,
  groupByProvider,
  inputLimit,
  MOST,
  PAGE,
  remaining,
  type ImageModel,
  type ImageRecord,
  type LocalImageStatus,
} from './images';
import './images.css';

const COUNTS = [1, 2, 3, 4];

// The picked files, each previewed through image_data_url.
function InputPreview({ path, onRemove }: { path: string; onRemove: () => void }) {
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    invoke<string>('image_data_url', { path }).then(
      (u) => live && setSrc(u),
      (e) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return (
    <figure className="img-input" data-testid="input-image">
      {src ? <img src={src} alt="" /> : <div className="img-missing">{error ? '!' : '…'}</div>}
      <figcaption className="small mono" title={path}>
        {path.split('/').pop()}
      </figcaption>
      <button className="small" onClick={onRemove} aria-label={`Remove ${path}`}>
        Remove
      </button>
      <ErrorText error={error} />
    </figure>
  );
}

// A gallery picture that asks for its file only once it scrolls into view.
function Thumb({ record, onOpen }: { record: ImageRecord; onOpen: () => void }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [shown, setShown] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (shown || !ref.current) return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setShown(true);
        io.disconnect();
      }
    }, { rootMargin: '200px' });
    io.observe(ref.current);
    return () => io.disconnect();
  }, [shown]);
  return (
    <button ref={ref} className="img-thumb" onClick={onOpen} data-testid="thumb" data-id={record.id} title={record.prompt}>
      {shown ? <img src={assetUrl(record.path)} alt={record.prompt} decoding="async" /> : null}
    </button>
  );
}

function Viewer(props: { record: ImageRecord; onClose: () => void; onDelete: () => void; onUse: () => void; canUse: boolean; onReveal: () => void }) {
  const r = props.record;
  return (
    <section className="card img-viewer" aria-label="Image" data-testid="image-viewer">
      <img src={assetUrl(r.path)} alt={r.prompt} />
      <dl className="img-facts">
        <dt>Prompt</dt>
        <dd className="plain">{r.prompt}</dd>
        <dt>Model</dt>
        <dd>{r.model}</dd>
        <dt>Provider</dt>
        <dd>{r.provider_name}</dd>
        <dt>Made</dt>
        <dd>{formatTime(r.created_at)}</dd>
        {r.aspect_ratio ? (
          <>
            <dt>Ratio</dt>
            <dd>{r.aspect_ratio}</dd>
          </>
        ) : null}
        {r.input_images.length ? (
          <>
            <dt>Inputs</dt>
            <dd className="mono small">{r.input_images.join('\n')}</dd>
          </>
        ) : null}
        {r.text_reply ? (
          <>
            <dt>Reply</dt>
            <dd>
              <Markdown text={r.text_reply} />
            </dd>
          </>
        ) : null}
      </dl>
      <div className="row wrap">
        <button disabled={!props.canUse} onClick={props.onUse}>
          Use as input
        </button>
        <button onClick={props.onReveal}>Show in folder</button>
        <button className="danger" onClick={props.onDelete}>
          Delete
        </button>
        <button onClick={props.onClose}>Close</button>
      </div>
    </section>
  );
}

export function ImagesPage() {
  const models = useLoad(() => invoke<ImageModel[]>('image_models'));
  const status = useLoad(() => invoke<LocalImageStatus[]>('local_image_status'));
  const [limit, setLimit] = useState(PAGE);
  const gallery = useLoad(() => invoke<ImageRecord[]>('list_images', { limit }), [limit]);
  const gen = useStore(generation);
  const [modelId, setModelId] = useState('');
  const [prompt, setPrompt] = useState('');
  const [count, setCount] = useState(1);
  const [ratio, setRatio] = useState<string | null>(null);
  const [steps, setSteps] = useState('');
  const [seed, setSeed] = useState('');
  const [negative, setNegative] = useState('');
  const [inputs, setInputs] = useState<string[]>([]);
  const [open, setOpen] = useState<ImageRecord | null>(null);
  const [toDelete, setToDelete] = useState<ImageRecord | null>(null);
  const [error, setError] = useState<unknown>(null);

  const all = models.value ?? [];
  const model = all.find((m) => m.id === modelId) ?? all[0];
  useEffect(() => {
    if (!modelId && all.length) setModelId(all[0].id);
  }, [all, modelId]);
  const limitInputs = inputLimit(model);
  const shownInputs = inputs.slice(0, limitInputs);

  const reloadGallery = gallery.reload;
  useEffect(() => {
    if (gen && !gen.running && gen.made.length) reloadGallery();
  }, [gen, reloadGallery]);

  const pickInputs = async () => {
    setError(null);
    try {
      const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
        options: { multiple: limitInputs > 1, title: 'Choose input images', filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] }] },
      });
      const list = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      setInputs((cur) => [...cur, ...list.filter((p) => !cur.includes(p))].slice(0, limitInputs));
    } catch (e) {
      setError(e);
    }
  };

  const submit = () => {
    if (!model) return;
    const num = (t: string) => (t.trim() === '' ? null : Number(t));
    void generate(
      {
        provider_id: model.provider_id,
        model: model.model,
        prompt,
        aspect_ratio: ratio && model.aspect_ratios.includes(ratio) ? ratio : null,
        count,
        input_images: shownInputs.length ? shownInputs : null,
        steps: model.local ? num(steps) : null,
        seed: model.local ? num(seed) : null,
        negative_prompt: model.local && negative.trim() ? negative : null,
      },
      model.local,
    );
  };

  const remove = async (r: ImageRecord) => {
    try {
      await invoke('delete_image', { id: r.id });
      if (open?.id === r.id) setOpen(null);
      gallery.reload();
    } catch (e) {
      setError(e);
    }
  };

  const images = gallery.value ?? [];
  return (
    <div className="page images-page" data-testid="images-page">
      <h1>Images</h1>
      <ErrorText error={models.error ?? gallery.error ?? error} />
      {status.value?.length ? (
        <ul className="img-servers small" aria-label="Local image servers">
          {status.value.map((s) => (
            <li key={s.provider_id}>
              <Badge kind={s.ok ? 'ok' : 'error'}>{s.ok ? 'running' : 'not reachable'}</Badge> {s.provider_name}{' '}
              <span className="muted mono">{s.base_url}</span> {s.ok ? `· ${countText(s.model_count, 'model')}` : s.error ? <span className="error-text">{s.error}</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
      <section className="card form" aria-label="Generate">
        <label>
          Model
          <select value={model?.id ?? ''} onChange={(e) => setModelId(e.target.value)} data-testid="image-model">
            {groupByProvider(all).map(([provider, rows]) => (
              <optgroup key={provider} label={provider}>
                {rows.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.label}
                    {m.local ? ' · local' : ''}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
        {model ? (
          <div className="small muted">
            {model.provider_name} {model.local ? <Badge kind="local">local</Badge> : <Badge kind="cloud">cloud</Badge>}
          </div>
        ) : !models.loading ? (
          <p className="muted">No image model is available. Add a local image server or a Gemini or OpenAI provider with a key.</p>
        ) : null}
        <label>
          Prompt
          <textarea rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} data-testid="image-prompt" />
        </label>
        <div className="row wrap">
          <span>Count</span>
          {COUNTS.map((n) => (
            <button key={n} type="button" className={count === n ? 'small selected' : 'small'} aria-pressed={count === n} onClick={() => setCount(n)}>
              {n}
            </button>
          ))}
        </div>
        {model?.aspect_ratios.length ? (
          <div className="row wrap" aria-label="Aspect ratio">
            <span>Ratio</span>
            {model.aspect_ratios.map((r) => (
              <button key={r} type="button" className={ratio === r ? 'chip selected' : 'chip'} aria-pressed={ratio === r} onClick={() => setRatio(ratio === r ? null : r)}>
                {r}
              </button>
            ))}
          </div>
        ) : null}
        {model?.local ? (
          <div className="row wrap">
            <label>
              Steps
              <input type="number" min={1} max={150} value={steps} onChange={(e) => setSteps(e.target.value)} />
            </label>
            <label>
              Seed
              <input type="number" min={-1} value={seed} onChange={(e) => setSeed(e.target.value)} placeholder="-1" />
            </label>
            <label className="grow">
              Negative prompt
              <input value={negative} onChange={(e) => setNegative(e.target.value)} />
            </label>
          </div>
        ) : null}
        {limitInputs ? (
          <div>
            <div className="row">
              <span>Input images ({shownInputs.length} of {limitInputs})</span>
              <button type="button" className="small" disabled={shownInputs.length >= limitInputs} onClick={() => void pickInputs()}>
                Add…
              </button>
            </div>
            <div className="img-inputs">
              {shownInputs.map((p) => (
                <InputPreview key={p} path={p} onRemove={() => setInputs((cur) => cur.filter((x) => x !== p))} />
              ))}
            </div>
          </div>
        ) : null}
        <div className="row">
          <button disabled={!model || !!gen?.running} onClick={submit}>
            {shownInputs.length ? 'Edit' : 'Generate'}
          </button>
          <button disabled={!gen?.running} onClick={() => void invoke('cancel_image')}>
            Cancel
          </button>
        </div>
        {gen?.running ? (
          <div className="img-progress" data-testid="image-progress">
            {gen.local && gen.progress ? (
              <>
                <progress max={1} value={gen.progress.progress} /> {Math.round(gen.progress.progress * 100)}% {remaining(gen.progress)}
              </>
            ) : (
              <span className="muted">Generating…</span>
            )}
          </div>
        ) : null}
        <ErrorText error={gen?.error} />
      </section>
      {open ? (
        <Viewer
          record={open}
          canUse={limitInputs > shownInputs.length && !shownInputs.includes(open.path)}
          onUse={() => setInputs((cur) => [...cur, open.path].slice(0, limitInputs))}
          onReveal={() => void invoke('reveal_image', { id: open.id }).catch(setError)}
          onDelete={() => setToDelete(open)}
          onClose={() => setOpen(null)}
        />
      ) : null}
      <section aria-label="Gallery">
        <h2>Gallery</h2>
        {images.length ? (
          <div className="img-grid" data-testid="gallery">
            {images.map((r) => (
              <Thumb key={r.id} record={r} onOpen={() => setOpen(r)} />
            ))}
          </div>
        ) : (
          <p className="muted">No images yet.</p>
        )}
        {images.length >= limit && limit < MOST ? (
          <button onClick={() => setLimit((l) => Math.min(MOST, l + PAGE))}>Load more</button>
        ) : null}
      </section>
      {toDelete ? (
        <ConfirmDialog
          title="Delete image"
          message="Delete this image and its details from the gallery?"
          confirmLabel="Delete"
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const r = toDelete;
            setToDelete(null);
            void remove(r);
          }}
        />
      ) : null}
    </div>
  );
}
