import { SetupSheet } from '../desktop/StartSheets';
import { useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import type { ModelDetails, ModelInfo, OllamaStatus } from '../types';
import { ConfirmDialog, ErrorText, formatBytes, formatTime, useLoad } from '../ui/common';
import { VirtualList } from '../ui/VirtualList';
import { useRecheckWhileDown } from '../ui/recheck';
import { cancelPull, pullPercent, runPull, type PullState } from './pull';

export function PullProgress({ s, onCancel, onDismiss }: { s: PullState; onCancel: () => void; onDismiss?: () => void }) {
  const pct = pullPercent(s);
  return (
    <div className="pull" aria-label={`Download of ${s.name}`}>
      <div className="row">
        <strong>{s.name}</strong>
        <span className="muted">{s.phase === 'error' ? '' : s.status}</span>
        {s.phase === 'pulling' ? <button onClick={onCancel}>Cancel</button> : null}
        {s.phase === 'error' && onDismiss ? (
          <button className="small" onClick={onDismiss}>
            Dismiss
          </button>
        ) : null}
      </div>
      {s.phase !== 'error' ? (
        <progress max={100} value={pct ?? undefined} aria-label="Download progress">
          {pct == null ? '' : `${pct.toFixed(0)}%`}
        </progress>
      ) : null}
      {s.completed != null && s.total ? (
        <span className="muted small">
          {formatBytes(s.completed)} of {formatBytes(s.total)}
        </span>
      ) : null}
      {s.phase === 'done' ? <p className="ok">Downloaded.</p> : null}
      {s.phase === 'error' ? <ErrorText error={s.message} /> : null}
    </div>
  );
}

const DONE_SHOWN_MS = 3000;

function dropKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  const next = { ...map };
  delete next[key];
  return next;
}

export function ModelsPage() {
  const status = useLoad(() => invoke<OllamaStatus>('ollama_status'));
  const models = useLoad(() => invoke<ModelInfo[]>('list_models'));
  const [details, setDetails] = useState<{ name: string; d?: ModelDetails; error?: unknown } | null>(null);
  const [pullName, setPullName] = useState('');
  const [pulls, setPulls] = useState<Record<string, PullState>>({});
  const [toDelete, setToDelete] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useRecheckWhileDown(status.value?.connected === false, () => invoke<OllamaStatus>('ollama_status'), (now) => {
    status.setValue(now);
    if (now.connected) models.reload();
  });

  const showDetails = (name: string) => {
    setDetails({ name });
    invoke<ModelDetails>('model_details', { name }).then(
      (d) => setDetails((cur) => (cur?.name === name ? { name, d } : cur)),
      (e) => setDetails((cur) => (cur?.name === name ? { name, error: e } : cur)),
    );
  };

  const startPull = async () => {
    const name = pullName.trim();
    if (!name || pulls[name]?.phase === 'pulling') return;
    setPullName('');
    const final = await runPull(name, (s) => setPulls((p) => ({ ...p, [name]: s })));
    if (final.phase !== 'done') return;
    models.reload();
    // A finished download shows in the list of installed models; its line goes.
    setTimeout(() => setPulls((p) => (p[name] === final ? dropKey(p, name) : p)), DONE_SHOWN_MS);
  };

  const doDelete = async (name: string) => {
    setToDelete(null);
    setError(null);
    try {
      await invoke('delete_model', { name });
      if (details?.name === name) setDetails(null);
      models.reload();
    } catch (e) {
      setError(e);
    }
  };

  const s = status.value;
  const list = models.value ?? [];
  return (
    <div className="page">
      <h1>Local models</h1>
      <SetupSheet />
      <section className="card">
        <div className="row">
          <span className={`dot ${s?.connected ? 'on' : 'off'}`} aria-hidden />
          {s ? (
            <span>
              {s.connected ? `Connected, version ${s.version}` : 'Not connected'}
              {/* An address the core refused is not the one it would use. */}
              {s.error?.startsWith('Invalid Ollama endpoint') ? null : (
                <>
                  {' '}
                  · <code>{s.endpoint}</code>
                </>
              )}
            </span>
          ) : (
            <span className="muted">Checking…</span>
          )}
          <button
            onClick={() => {
              status.reload();
              models.reload();
            }}
          >
            Refresh
          </button>
        </div>
        {s?.error ? <ErrorText error={s.error} /> : null}
      </section>

      <section className="card">
        <h2>Download a model</h2>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void startPull();
          }}
        >
          <input
            aria-label="Model name"
            placeholder="e.g. qwen3:8b"
            value={pullName}
            onChange={(e) => setPullName(e.target.value)}
          />
          <button type="submit" disabled={!pullName.trim()}>
            Download
          </button>
        </form>
        {Object.values(pulls).map((p) => (
          <PullProgress
            key={p.name}
            s={p}
            onCancel={() => void cancelPull(p.name).catch(setError)}
            onDismiss={() => setPulls((cur) => dropKey(cur, p.name))}
          />
        ))}
      </section>

      <section className="card">
        <h2>Installed ({list.length})</h2>
        {/* With the server down the list fails with the status line's sentence. */}
        {models.error && errorText(models.error) !== s?.error ? <ErrorText error={models.error} /> : null}
        <ErrorText error={error} />
        <div className="table-head model-row">
          <span>Name</span>
          <span>Size</span>
          <span>Parameters</span>
          <span>Quantization</span>
          <span>Modified</span>
          <span />
        </div>
        <VirtualList
          label="Installed models"
          items={list}
          rowHeight={36}
          height={Math.min(420, Math.max(36, list.length * 36))}
          rowKey={(m) => m.name}
          render={(m) => (
            <div className={`model-row${details?.name === m.name ? ' selected' : ''}`}>
              <button className="link" onClick={() => showDetails(m.name)}>
                {m.name}
              </button>
              <span>{formatBytes(m.size)}</span>
              <span>{m.parameter_size ?? '—'}</span>
              <span>{m.quantization ?? '—'}</span>
              <span className="muted small">{m.modified_at ? formatTime(m.modified_at) : ''}</span>
              <button className="danger small" onClick={() => setToDelete(m.name)} aria-label={`Delete ${m.name}`}>
                Delete
              </button>
            </div>
          )}
        />
      </section>

      {details ? (
        <section className="card" aria-label="Model details">
          <h2>{details.name}</h2>
          <ErrorText error={details.error} />
          {details.d ? (
            <dl>
              <dt>Capabilities</dt>
              <dd>{details.d.capabilities.length ? details.d.capabilities.join(', ') : '—'}</dd>
              <dt>Context length</dt>
              <dd>{details.d.context_length ?? '—'}</dd>
              <dt>Licence</dt>
              <dd>{details.d.license ?? '—'}</dd>
            </dl>
          ) : details.error ? null : (
            <p className="muted">Loading…</p>
          )}
        </section>
      ) : null}

      {toDelete ? (
        <ConfirmDialog
          title="Delete model"
          message={`Delete ${toDelete} from the local model server? It has to be downloaded again to be used.`}
          confirmLabel="Delete"
          onConfirm={() => void doDelete(toDelete)}
          onCancel={() => setToDelete(null)}
        />
      ) : null}
    </div>
  );
}
