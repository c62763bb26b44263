// The terminal dock: tabs of login shells in a project's folder or a run's.
// The tabs live in the window's terminal store, so they keep running while
// another page shows.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { invoke } from '../bridge/bridge';
import type { Project } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { terminals, type TermTab } from './store';
import type { MakeTerm } from './terminal';
import { makeXterm } from './xterm';
import './terminal.css';

// One tab's emulator, shown in this element while the tab is on the page.
function TerminalView({ tab, active }: { tab: TermTab; active: boolean }) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = el.current;
    if (!node) return;
    terminals.attach(tab.key, node);
    return () => terminals.detach(tab.key, node);
  }, [tab.key]);
  useEffect(() => {
    if (active) terminals.focus(tab.key);
  }, [active, tab.key]);
  return (
    <div className="terminal-tab">
      {tab.problem ? <ErrorText error={tab.problem} /> : null}
      <div className="terminal-view" data-testid="terminal-view" data-exited={tab.exited ? 'true' : undefined} ref={el} />
    </div>
  );
}

// `project` and `run` in the route open a terminal in that folder, or show
// the one already running there.
export function TerminalDock(props: { projectPath?: string | null; runId?: string | null; makeTerm?: MakeTerm }) {
  const makeTerm = props.makeTerm ?? makeXterm;
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const [project, setProject] = useState('');
  const { tabs, active } = useSyncExternalStore(terminals.subscribe, terminals.getSnapshot);
  const { projectPath, runId } = props;

  useEffect(() => {
    if (!projectPath) return;
    const running = terminals.find(projectPath, runId ?? null);
    if (running !== null) terminals.activate(running);
    else terminals.add(projectPath, runId ?? null, makeTerm);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath, runId]);

  const open = () => {
    const path = project || projects.value?.[0]?.path;
    if (path) terminals.add(path, null, makeTerm);
  };

  return (
    <div className="page terminal-dock">
      <div className="row wrap">
        <label>
          Project
          <select value={project} onChange={(e) => setProject(e.target.value)}>
            {(projects.value ?? []).map((p) => (
              <option key={p.id} value={p.path}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <button data-testid="terminal-open" disabled={!(project || projects.value?.length)} onClick={open}>
          Open terminal
        </button>
        <ErrorText error={projects.error} />
      </div>
      <div className="row terminal-tabs" role="tablist">
        {tabs.map((t) => (
          <span key={t.key} className={t.key === active ? 'terminal-tab-title active' : 'terminal-tab-title'}>
            <button role="tab" aria-selected={t.key === active} onClick={() => terminals.activate(t.key)}>
              {t.title}
            </button>
            <button className="small" aria-label={`Close ${t.title}`} onClick={() => terminals.close(t.key)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {tabs.length === 0 ? <p className="muted">No terminal open.</p> : null}
      {tabs.map((t) => (
        <div key={t.key} hidden={t.key !== active} className="terminal-pane">
          <TerminalView tab={t} active={t.key === active} />
        </div>
      ))}
    </div>
  );
}
