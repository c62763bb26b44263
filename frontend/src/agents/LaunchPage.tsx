import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { navigate, useRoute } from '../router';
import type { Project, RemoteModel } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { ModelPicker, NoAutoPick, useAutoPick } from '../ui/ModelPicker';
import { HarnessChoice } from '../harness/HarnessChoice';
import { NO_TOOLS, RunToolsChoice, toolFields, type RunTools } from './RunTools';
import { BUILT_IN, choiceRefusal, type StartChoice } from '../harness/harness';
import { startRun } from './runFeeds';

interface Probe {
  allowed: boolean;
  dirty: boolean;
  reason: string | null;
}

export function LaunchPage() {
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const models = useLoad(() => invoke<RemoteModel[]>('list_all_models'));
  const auto = useAutoPick('agent');
  const asked = useRoute().query.get('project') ?? '';
  const [project, setProject] = useState(asked);
  // The project the page was opened for, else the only one there is.
  const only = projects.value?.length === 1 ? projects.value[0].path : '';
  useEffect(() => {
    if (only && !asked) setProject((p) => p || only);
  }, [only, asked]);
  const [choice, setChoice] = useState<StartChoice>({ harness: BUILT_IN, access: 'ask', model: '', web: false });
  const [objective, setObjective] = useState('');
  const [think, setThink] = useState(false);
  const [tools, setTools] = useState<RunTools>(NO_TOOLS);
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
    try {
      const id = await startRun({
        project_path: project,
        model: choice.model,
        objective,
        access: choice.access,
        harness: choice.harness,
        web: choice.web,
        think,
        max_steps: maxSteps,
        own_branch: ownBranch,
        ...toolFields(tools),
      });
      navigate(`/agents?id=${encodeURIComponent(id)}`);
    } catch (e) {
      setError(e);
    }
  };

  const refusal = choiceRefusal(choice);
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
          Model
          <ModelPicker
            models={models.value ?? []}
            value={choice.model}
            auto="agent"
            autoPick={auto}
            testId="launch-model"
            onChange={(model) => setChoice({ ...choice, model })}
          />
        </label>
        {choice.model === '' && auto.loaded && !auto.pick && (models.value?.length ?? 0) > 0 ? <NoAutoPick task="agent" /> : null}
        <HarnessChoice choice={choice} onChange={setChoice} />
        <RunToolsChoice value={tools} onChange={setTools} />
        <label className="check">
          <input type="checkbox" checked={think} onChange={(e) => setThink(e.target.checked)} /> Think
        </label>
        <label>
          Step limit
          <input type="number" min={1} value={maxSteps} onChange={(e) => setMaxSteps(Number(e.target.value) || 40)} />
        </label>
        <label className="check">
          <input type="checkbox" checked={ownBranch} onChange={(e) => void chooseBranch(e.target.checked)} /> Own branch
        </label>
        {probe && !probe.allowed ? <p className="error">{probe.reason}</p> : null}
        {probe?.allowed && probe.dirty ? (
          <p className="muted">This project has uncommitted changes; they are not in the copy.</p>
        ) : null}
        <label>
          What should the agent do?
          <textarea data-testid="agent-objective" value={objective} onChange={(e) => setObjective(e.target.value)} />
        </label>
        <div className="row wrap">
          <button data-testid="agent-start" disabled={refusal !== null} title={refusal ?? undefined} onClick={() => void start()}>
            Start
          </button>
          {refusal ? (
            <span className="muted small" data-testid="start-refusal">
              {refusal}
            </span>
          ) : null}
          <ErrorText error={error} />
        </div>
      </fieldset>
    </div>
  );
}
