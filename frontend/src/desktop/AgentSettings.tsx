// Agent defaults (the access ceiling and step limit that the phone may use)
// and the agent presets: the whole list kept in `agent_presets`, the
// preferred one in `agent_preset_default`.
import { useState } from 'react';
import { invoke } from '../bridge/bridge';
import { ACCESS_LEVELS, HARNESSES, accessLabel } from '../harness/harness';
import { ErrorText, useLoad } from '../ui/common';
import { SettingsTabs } from '../ui/places';

export type Sel = 'all' | 'off' | string[];
export interface Preset {
  id: string;
  name: string;
  model: string;
  icon?: string;
  auto_mode?: 'free' | 'local';
  skills: Sel;
  library: Sel;
  max_steps?: number;
  think: boolean;
  web: boolean;
  claude_setup: boolean;
  mcp: boolean;
  access: 'ask' | 'auto' | 'read_only';
  own_branch?: boolean;
  harness: string;
}

// The preset's switches, named by what they do.
const SWITCHES = [
  ['think', 'Think before answering'],
  ['web', 'Web search and fetch'],
  ['claude_setup', 'Use my own Claude Code setup (skills and settings)'],
  ['mcp', 'Tool servers'],
] as const;

// The four built-in presets the core falls back to when none are stored.
export const BUILTIN_PRESETS: Preset[] = [
  { id: 'builtin-claude', name: 'Claude (my account)', icon: '◆', harness: 'claude', access: 'auto', web: true, claude_setup: true, mcp: true, skills: 'all', library: 'all', model: '', think: false },
  { id: 'builtin-local', name: 'Local & private', icon: '▣', harness: 'vessric', access: 'ask', auto_mode: 'local', web: false, claude_setup: false, mcp: false, skills: 'all', library: 'all', model: '', think: false },
  { id: 'builtin-free', name: 'Free cloud', icon: '☁', harness: 'vessric', access: 'ask', auto_mode: 'free', web: true, claude_setup: false, mcp: false, skills: 'all', library: 'off', model: '', think: false },
  { id: 'builtin-review', name: 'Review only', icon: '◎', harness: 'claude', access: 'read_only', web: true, claude_setup: false, mcp: false, skills: 'all', library: 'off', model: '', think: false },
];

export function selText(s: Sel): string {
  return Array.isArray(s) ? s.join(', ') : s;
}
export function parseSel(text: string): Sel {
  const t = text.trim();
  if (t === 'all' || t === 'off') return t;
  return t.split(',').map((x) => x.trim()).filter(Boolean);
}

export function AgentSettings() {
  const loaded = useLoad(async () => {
    const [defaults, presets, preferred] = await Promise.all([
      invoke<unknown>('get_setting', { key: 'agent_defaults' }),
      invoke<unknown>('get_setting', { key: 'agent_presets' }),
      invoke<unknown>('get_setting', { key: 'agent_preset_default' }),
    ]);
    const d = (defaults && typeof defaults === 'object' ? defaults : {}) as { access?: unknown; max_steps?: unknown };
    return {
      access: (ACCESS_LEVELS as readonly unknown[]).includes(d.access) ? (d.access as Preset['access']) : 'ask',
      maxSteps: typeof d.max_steps === 'number' ? d.max_steps : 25,
      presets: Array.isArray(presets) ? (presets as Preset[]) : BUILTIN_PRESETS,
      preferred: typeof preferred === 'string' ? preferred : null,
    };
  });
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const v = loaded.value;
  const save = async (key: string, value: unknown) => {
    setError(null);
    try {
      await invoke('set_setting', { key, value });
      setNote('Saved.');
    } catch (e) {
      setError(e);
    }
  };
  const setPresets = (presets: Preset[]) => v && loaded.setValue({ ...v, presets });
  return (
    <div className="page">
      <h1>Agents</h1>
      <SettingsTabs current="/settings?section=agents" />
      <ErrorText error={loaded.error ?? error} />
      {v && (
        <>
          <h2>Defaults</h2>
          <label>
            Most access{' '}
            <select value={v.access} onChange={(e) => loaded.setValue({ ...v, access: e.target.value as Preset['access'] })}>
              {ACCESS_LEVELS.map((a) => (
                <option key={a} value={a}>
                  {accessLabel(a, 'vessric')}
                </option>
              ))}
            </select>
          </label>{' '}
          <label>
            Step limit{' '}
            <input
              type="number"
              min={1}
              max={500}
              value={v.maxSteps}
              onChange={(e) => loaded.setValue({ ...v, maxSteps: Number(e.target.value) })}
            />
          </label>{' '}
          <button onClick={() => void save('agent_defaults', { access: v.access, max_steps: Math.min(500, Math.max(1, Math.round(v.maxSteps))) })}>
            Save defaults
          </button>
          <h2>Presets</h2>
          {v.presets.map((p, i) => {
            const change = (patch: Partial<Preset>) => setPresets(v.presets.map((q, j) => (j === i ? { ...q, ...patch } : q)));
            return (
              <fieldset key={i} className="preset" data-testid="preset-row">
                <label>
                  <input
                    type="radio"
                    name="preferred"
                    checked={v.preferred === p.id}
                    onChange={() => {
                      loaded.setValue({ ...v, preferred: p.id });
                      void save('agent_preset_default', p.id);
                    }}
                  />{' '}
                  Default
                </label>{' '}
                <input aria-label="Icon" value={p.icon ?? ''} size={2} onChange={(e) => change({ icon: e.target.value || undefined })} />
                <input aria-label="Name" value={p.name} onChange={(e) => change({ name: e.target.value })} />
                <select aria-label="Agent" value={p.harness} onChange={(e) => change({ harness: e.target.value })}>
                  {HARNESSES.map((h) => (
                    <option key={h.value} value={h.value}>
                      {h.label}
                    </option>
                  ))}
                </select>
                <input aria-label="Model" value={p.model} placeholder="model" onChange={(e) => change({ model: e.target.value })} />
                <select aria-label="Access" value={p.access} onChange={(e) => change({ access: e.target.value as Preset['access'] })}>
                  {ACCESS_LEVELS.map((a) => (
                    <option key={a} value={a}>
                      {accessLabel(a, p.harness)}
                    </option>
                  ))}
                </select>
                <select
                  aria-label="Automatic model"
                  value={p.auto_mode ?? ''}
                  onChange={(e) => change({ auto_mode: (e.target.value || undefined) as Preset['auto_mode'] })}
                >
                  <option value="">No automatic model</option>
                  <option value="free">Free cloud models</option>
                  <option value="local">Local models</option>
                </select>
                <label>
                  Step limit{' '}
                  <input
                    aria-label="Steps"
                    type="number"
                    value={p.max_steps ?? ''}
                    onChange={(e) => change({ max_steps: e.target.value ? Number(e.target.value) : undefined })}
                  />
                </label>
                <label>
                  Skills <input aria-label="Skills" value={selText(p.skills)} onChange={(e) => change({ skills: parseSel(e.target.value) })} />
                </label>
                <label>
                  Library <input aria-label="Library" value={selText(p.library)} onChange={(e) => change({ library: parseSel(e.target.value) })} />
                </label>
                {SWITCHES.map(([k, label]) => (
                  <label key={k}>
                    <input type="checkbox" checked={p[k]} onChange={(e) => change({ [k]: e.target.checked })} /> {label}
                  </label>
                ))}
                <label>
                  <input
                    type="checkbox"
                    checked={p.own_branch ?? false}
                    onChange={(e) => change({ own_branch: e.target.checked })}
                  />{' '}
                  Own branch
                </label>
                <button onClick={() => setPresets(v.presets.filter((_, j) => j !== i))}>Remove</button>
              </fieldset>
            );
          })}
          <button
            onClick={() =>
              setPresets([
                ...v.presets,
                { id: `preset-${Date.now().toString(36)}`, name: 'New preset', model: '', skills: 'all', library: 'off', think: false, web: false, claude_setup: false, mcp: false, access: 'ask', harness: 'vessric' },
              ])
            }
          >
            Add preset
          </button>{' '}
          <button onClick={() => void save('agent_presets', v.presets)}>Save presets</button>
          {note && <p className="muted">{note}</p>}
        </>
      )}
    </div>
  );
}
