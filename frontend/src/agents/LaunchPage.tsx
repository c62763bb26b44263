import { useState } from 'react';
import { Channel, invoke } from '../bridge/bridge';
import { navigate } from '../router';
import type { Project } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import type { Access } from './records';

// The channels of runs started from this window, kept for the program's life
// so that leaving a run's page loses none of its events.
export const runChannels = new Map<string, { channel: Channel<unknown>; events: unknown[] }>();

// Harnesses by display name, in `Harness` order.
export const HARNESSES: { value: string; label: string }[] = [
  { value: 'vessric', label: 'Corvanthis' },
  { value: 'claude', label: 'Claude Code' },
  { value: 'codex', label: 'Codex' },
  { value: 'gemini', label: 'Gemini CLI' },
  { value: 'cursor', label: 'Cursor' },
  { value: 'opencode', label: 'OpenCode' },
  { value: 'grok', label: 'Grok' },
  { value: 'antigravity', label: 'Antigravity' },
];

// The access levels' labels; Cursor and Antigravity run commands unasked in Auto.
export function accessLabel(access: Access, harness: string): string {
  if (access === 'read_only') return 'Read only';
  if (access === 'ask') return 'Ask before changes';
  if (harness === 'cursor') return 'Auto: edits + commands (no sandbox)';
  if (harness === 'antigravity') return 'Auto: edits + commands (sandbox not enforced)';
  return 'Auto-approve edits';
}

const ACCESS: { value: Access }[] = [{ value: 'read_only' }, { value: 'ask' }, { value: 'auto' }];

interface Probe {
  allowed: boolean;
  dirty: boolean;
  reason: string | null;
}

export function LaunchPage() {
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const [project, setProject] = useState('');
  const [model, setModel] = useState('');
  const [objective, setObjective] = useState('');
  const [access, setAccess] = useState<Access>('ask');
  const [harness, setHarness] = useState('vessric');
  const [think, setThink] = useState(false);
  const [web, setWeb] = useState(false);
  const [maxSteps, setMaxSteps] = useState(40);
  const [ownBranch, setOwnBranch] = useState(false);
  const [probe, setProbe] = useState<Probe | null>(null);
  const [error, setError] = useState<unknown>(null);

  const chooseBranch = async (on: boolean) => {
    setOwnBranch(on);
    setProbe(null);
    if (!on) return;
    try {
      setProbe(await invoke<Probe>('thread_probe', { projectPath: project }));
    } catch (e) {
      setError(e);
    }
  };

  const start = async () => {
    setError(null);
    const events: unknown[] = [];
    const channel = new Channel<unknown>((e) => events.push(e));
    try {
      const id = await invoke<string>('agent_start', {
        config: {
          project_path: project,
          model,
          objective,
          access,
          think,
          max_steps: maxSteps,
          harness,
          web,
          own_branch: ownBranch,
        },
        onEvent: channel,
      });
      runChannels.set(id, { channel, events });
      navigate(`/agents?id=${encodeURIComponent(id)}`);
    } catch (e) {
      channel.close();
      setError(e);
    }
  };

  return (
    <div className="page">
      <h1>New agent run</h1>
      <fieldset className="card">
        <label>
          Project
          <input list="launch-projects" value={project} onChange={(e) => setProject(e.target.value)} />
          <datalist id="launch-projects">
            {(projects.value ?? []).map((p) => (
              <option key={p.id} value={p.path}>
                {p.name}
              </option>
            ))}
          </datalist>
        </label>
        <label>
          Model (empty: Auto)
          <input data-testid="launch-model" value={model} onChange={(e) => setModel(e.target.value)} />
        </label>
        <label>
          Agent
          <select value={harness} onChange={(e) => setHarness(e.target.value)}>
            {HARNESSES.map((h) => (
              <option key={h.value} value={h.value}>
                {h.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Access
          <select value={access} onChange={(e) => setAccess(e.target.value as Access)}>
            {ACCESS.map((a) => (
              <option key={a.value} value={a.value}>
                {accessLabel(a.value, harness)}
              </option>
            ))}
          </select>
        </label>
        <label className="check">
          <input type="checkbox" checked={think} onChange={(e) => setThink(e.target.checked)} /> Think
        </label>
        <label className="check">
          <input type="checkbox" checked={web} onChange={(e) => setWeb(e.target.checked)} /> Web access
        </label>
        <label>
          Step limit
          <input type="number" min={1} value={maxSteps} onChange={(e) => setMaxSteps(Number(e.target.value) || 40)} />
        </label>
        <label className="check">
          <input type="checkbox" checked={ownBranch} onChange={(e) => void chooseBranch(e.target.checked)} /> OWN BRANCH
        </label>
        {probe && !probe.allowed ? <p className="error">{probe.reason}</p> : null}
        {probe?.allowed && probe.dirty ? (
          <p className="muted">This project has uncommitted changes; they are not in the copy.</p>
        ) : null}
        <label>
          What should the agent do?
          <textarea data-testid="agent-objective" value={objective} onChange={(e) => setObjective(e.target.value)} />
        </label>
        <button data-testid="agent-start" onClick={() => void start()}>
          Start
        </button>
      </fieldset>
      <ErrorText error={error} />
    </div>
  );
}
