import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { ProviderConfig, ProviderEntry, ProviderTest } from '../types';
import { Badge, ConfirmDialog, countText, ErrorText, FormActions, useLoad } from '../ui/common';
import { deriveId, headersText, parseHeaders, parseModelList, presetById, PRESETS } from './presets';
import { SettingsTabs } from '../ui/places';

interface Draft {
  isNew: boolean;
  id: string;
  idEdited: boolean;
  name: string;
  preset: string;
  base_url: string;
  enabled: boolean;
  headers: string;
  models: string;
  apiKey: string;
  removeKey: boolean;
  has_key: boolean;
}

function draftFromPreset(presetId: string, taken: string[]): Draft {
  const p = presetById(presetId) ?? PRESETS[0];
  return {
    isNew: true,
    id: deriveId(p.name, taken),
    idEdited: false,
    name: p.id === 'custom' ? '' : p.name,
    preset: p.id,
    base_url: p.base_url,
    enabled: true,
    headers: '',
    models: '',
    apiKey: '',
    removeKey: false,
    has_key: false,
  };
}

function draftFromEntry(e: ProviderEntry): Draft {
  return {
    isNew: false,
    id: e.id,
    idEdited: true,
    name: e.name,
    preset: e.preset,
    base_url: e.base_url,
    enabled: e.enabled,
    headers: headersText(e.extra_headers),
    models: (e.manual_models ?? []).join('\n'),
    apiKey: '',
    removeKey: false,
    has_key: e.has_key,
  };
}

// The save_provider arguments for a draft. An empty key field leaves the saved
// key alone (null); "remove" sends the empty text, which deletes it.
export function saveArgs(d: Draft): { config: ProviderConfig; apiKey: string | null } {
  const config: ProviderConfig = {
    id: d.id,
    name: d.name,
    preset: d.preset,
    base_url: d.base_url,
    enabled: d.enabled,
  };
  const headers = parseHeaders(d.headers);
  if (headers) config.extra_headers = headers;
  const models = parseModelList(d.models);
  if (models) config.manual_models = models;
  const apiKey = d.removeKey ? '' : d.apiKey.trim() ? d.apiKey : null;
  return { config, apiKey };
}

function ProviderForm(props: { draft: Draft; taken: string[]; onDone: () => void; onCancel: () => void }) {
  const [d, setD] = useState(props.draft);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const preset = presetById(d.preset);
  // A refusal is about what was sent; it goes once the form changes.
  const set = (patch: Partial<Draft>) => {
    setError(null);
    setD((cur) => {
      const next = { ...cur, ...patch };
      if (cur.isNew && !next.idEdited && patch.name !== undefined) next.id = deriveId(next.name, props.taken);
      return next;
    });
  };

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('save_provider', saveArgs(d));
      props.onDone();
    } catch (e) {
      setError(e);
    }
    setBusy(false);
  };

  return (
    <form
      className="card form"
      data-testid="provider-form"
      aria-label={d.isNew ? 'Add provider' : `Edit ${d.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h2>{d.isNew ? 'Add provider' : `Edit ${d.name}`}</h2>
      {d.isNew ? (
        <label>
          Preset
          <select
            value={d.preset}
            onChange={(e) => {
              const p = presetById(e.target.value)!;
              set({ preset: p.id, base_url: p.base_url, ...(d.name && d.name !== preset?.name ? {} : { name: p.id === 'custom' ? '' : p.name }) });
            }}
          >
            {PRESETS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <label>
        Name
        <input value={d.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label>
        Id
        <input
          value={d.id}
          disabled={!d.isNew}
          onChange={(e) => set({ id: e.target.value, idEdited: true })}
          aria-describedby="id-help"
        />
        <span id="id-help" className="muted small">
          Lowercase letters, digits, - or _. Model references start with it.
        </span>
      </label>
      <label>
        Base URL
        <input value={d.base_url} onChange={(e) => set({ base_url: e.target.value })} placeholder="https://…/v1" />
      </label>
      <label>
        API key {d.has_key ? <Badge kind="ok">saved</Badge> : null}
        <input
          type="password"
          autoComplete="off"
          value={d.apiKey}
          disabled={d.removeKey}
          placeholder={d.has_key ? 'Leave empty to keep the saved key' : preset?.needs_key === false ? 'Optional: only if your server asks for one' : ''}
          onChange={(e) => set({ apiKey: e.target.value })}
        />
      </label>
      {d.has_key ? (
        <label className="check">
          <input type="checkbox" checked={d.removeKey} onChange={(e) => set({ removeKey: e.target.checked })} /> Remove
          the saved key from the keychain
        </label>
      ) : null}
      <label className="check">
        <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> Enabled
      </label>
      <label>
        Extra headers (one "Name: value" per line)
        <textarea rows={2} value={d.headers} onChange={(e) => set({ headers: e.target.value })} />
      </label>
      <label>
        Models typed in (one per line)
        <textarea rows={2} value={d.models} onChange={(e) => set({ models: e.target.value })} />
      </label>
      <ErrorText error={error} />
      <FormActions onCancel={props.onCancel} busy={busy} />
    </form>
  );
}

export function ProvidersPage() {
  const list = useLoad(() => invoke<ProviderEntry[]>('list_providers'));
  const [draft, setDraft] = useState<Draft | null>(null);
  const [addPreset, setAddPreset] = useState(PRESETS[0].id);
  const [tests, setTests] = useState<Record<string, ProviderTest | 'running' | { failed: unknown }>>({});
  const [toDelete, setToDelete] = useState<ProviderEntry | null>(null);
  const [error, setError] = useState<unknown>(null);
  const providers = list.value ?? [];
  const taken = providers.map((p) => p.id);

  const test = async (id: string) => {
    setTests((t) => ({ ...t, [id]: 'running' }));
    try {
      const r = await invoke<ProviderTest>('test_provider', { id });
      setTests((t) => ({ ...t, [id]: r }));
    } catch (e) {
      setTests((t) => ({ ...t, [id]: { failed: e } }));
    }
  };

  const doDelete = async (p: ProviderEntry) => {
    setToDelete(null);
    setError(null);
    try {
      await invoke('delete_provider', { id: p.id });
      list.reload();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div className="page">
      <h1>Cloud providers</h1>
      <SettingsTabs current="/providers" />
      <ErrorText error={list.error} />
      <ErrorText error={error} />
      <table className="table">
        <thead>
          <tr>
            <th>Name</th>
            <th>Id</th>
            <th>Base URL</th>
            <th>Key</th>
            <th>Test</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {providers.map((p) => {
            const t = tests[p.id];
            return (
              <tr key={p.id} className={p.enabled ? '' : 'disabled'} data-testid="provider-row">
                <td>
                  {p.name} {p.enabled ? null : <Badge kind="off">disabled</Badge>}
                </td>
                <td>
                  <code>{p.id}</code>
                </td>
                <td className="muted small">{p.base_url}</td>
                <td>
                  {p.has_key ? (
                    <Badge kind="ok">key saved</Badge>
                  ) : presetById(p.preset)?.needs_key === false ? (
                    <Badge kind="muted">key optional</Badge>
                  ) : (
                    <Badge kind="warn">no key</Badge>
                  )}
                </td>
                <td>
                  {t === 'running' ? (
                    <span className="muted">Testing…</span>
                  ) : t && 'failed' in t ? (
                    <ErrorText error={t.failed} />
                  ) : t ? (
                    t.ok ? (
                      <span className="ok">
                        {countText(t.model_count, 'model')}, {t.latency_ms} ms
                      </span>
                    ) : (
                      <ErrorText error={t.error} />
                    )
                  ) : null}
                </td>
                <td>
                  <div className="actions">
                  <button onClick={() => void test(p.id)} disabled={t === 'running'}>
                    Test
                  </button>
                  <button onClick={() => setDraft(draftFromEntry(p))}>Edit</button>
                  <button className="danger" onClick={() => setToDelete(p)}>
                    Delete
                  </button>
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {providers.length === 0 && !list.loading ? <p className="muted">No providers yet.</p> : null}
      {draft ? (
        <ProviderForm
          key={draft.id + String(draft.isNew)}
          draft={draft}
          taken={taken}
          onCancel={() => setDraft(null)}
          onDone={() => {
            setDraft(null);
            list.reload();
          }}
        />
      ) : (
        <div className="row">
          <select aria-label="Preset" value={addPreset} onChange={(e) => setAddPreset(e.target.value)}>
            {PRESETS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
          <button data-testid="provider-add" onClick={() => setDraft(draftFromPreset(addPreset, taken))}>
            Add provider
          </button>
        </div>
      )}
      {toDelete ? (
        <ConfirmDialog
          title="Delete provider"
          message={`Delete ${toDelete.name}? Its API key is also deleted from the keychain.`}
          confirmLabel="Delete"
          onConfirm={() => void doDelete(toDelete)}
          onCancel={() => setToDelete(null)}
        />
      ) : null}
    </div>
  );
}
