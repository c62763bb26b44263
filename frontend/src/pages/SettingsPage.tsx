import { ModelPicker } from '../ui/ModelPicker';
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { RemoteModel } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { SettingsTabs } from '../ui/places';

export const SETTING_KEYS = ['endpoint', 'default_model', 'system_prompt', 'temperature', 'num_ctx'] as const;
type Key = (typeof SETTING_KEYS)[number];
type Form = Record<Key, string>;

function toText(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

// The local model server address as the core reads it: the core's sentence
// for one it would refuse, null for a usable one (blank means the default).
export function endpointError(value: string): string | null {
  const trimmed = value.trim();
  if (!trimmed) return null;
  // The scheme is looked for before the slashes go: "http://" alone has no host.
  const scheme = trimmed.startsWith('http://') ? 7 : trimmed.startsWith('https://') ? 8 : 0;
  if (!scheme) return `Invalid Ollama endpoint "${value}": it must start with http:// or https://`;
  const rest = trimmed.replace(/\/+$/, '').slice(scheme);
  if (!rest || rest.startsWith('/') || /\s/u.test(rest)) return `Invalid Ollama endpoint "${value}": missing or malformed host`;
  return null;
}

// Form texts to setting values; an empty field clears the setting (null).
export function settingValues(f: Form): { values: Record<Key, unknown> } | { error: string } {
  const endpoint = endpointError(f.endpoint);
  if (endpoint) return { error: endpoint };
  const num = (s: string) => (s.trim() === '' ? null : Number(s));
  const temperature = num(f.temperature);
  if (temperature !== null && !Number.isFinite(temperature)) return { error: 'Temperature must be a number.' };
  const numCtx = num(f.num_ctx);
  if (numCtx !== null && !(Number.isInteger(numCtx) && numCtx >= 0))
    return { error: 'Context size must be a whole number of tokens.' };
  const text = (s: string) => (s.trim() === '' ? null : s);
  return {
    values: {
      endpoint: text(f.endpoint),
      default_model: text(f.default_model),
      system_prompt: text(f.system_prompt),
      temperature,
      num_ctx: numCtx,
    },
  };
}

export function SettingsPage() {
  const stored = useLoad(async () => {
    const vals = await Promise.all(SETTING_KEYS.map((key) => invoke<unknown>('get_setting', { key })));
    return Object.fromEntries(SETTING_KEYS.map((k, i) => [k, toText(vals[i])])) as Form;
  });
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const [form, setForm] = useState<Form | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const [touched, setTouched] = useState(false);
  useEffect(() => {
    if (stored.value) setForm(stored.value);
  }, [stored.value]);

  if (!form) return <div className="page"><h1>Settings</h1><ErrorText error={stored.error} /></div>;
  const endpointProblem = touched ? endpointError(form.endpoint) : null;
  const set = (k: Key, v: string) => {
    setSaved(false);
    setError(null);
    setForm({ ...form, [k]: v });
  };
  const save = async () => {
    setError(null);
    setSaved(false);
    setTouched(true);
    const r = settingValues(form);
    if ('error' in r) return r.error === endpointError(form.endpoint) ? undefined : setError(r.error);
    try {
      for (const k of SETTING_KEYS) {
        if (form[k] !== stored.value?.[k]) await invoke('set_setting', { key: k, value: r.values[k] });
      }
      stored.setValue(form);
      setSaved(true);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="page">
      <h1>Settings</h1>
      <SettingsTabs current="/settings" />
      <form
        className="card form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label>
          Local model server address
          <input
            value={form.endpoint}
            placeholder="http://127.0.0.1:11434"
            data-testid="settings-endpoint"
            aria-invalid={endpointProblem ? true : undefined}
            onBlur={() => setTouched(true)}
            onChange={(e) => set('endpoint', e.target.value)}
          />
          {endpointProblem ? (
            <span className="error small" data-testid="settings-endpoint-error">
              {endpointProblem}
            </span>
          ) : null}
        </label>
        <label>
          Default model
          <ModelPicker models={models.value ?? []} value={form.default_model} label="Default model" testId="settings-default-model" onChange={(v) => set('default_model', v)} />
        </label>
        <label>
          System prompt for chats
          <textarea rows={4} value={form.system_prompt} onChange={(e) => set('system_prompt', e.target.value)} />
        </label>
        <label>
          Temperature
          <input inputMode="decimal" value={form.temperature} placeholder="model default" onChange={(e) => set('temperature', e.target.value)} />
        </label>
        <label>
          Context size for local models (tokens)
          <input inputMode="numeric" value={form.num_ctx} placeholder="model default" onChange={(e) => set('num_ctx', e.target.value)} />
        </label>
        <ErrorText error={error} />
        {saved ? <p className="ok">Saved.</p> : null}
        <div className="row end">
          <button type="submit">Save</button>
        </div>
      </form>
    </div>
  );
}
