// The terminal dock: tabs of login shells in a project's folder or a run's.
import { useEffect, useRef, useState } from 'react';
import { Channel, errorText, invoke } from '../bridge/bridge';
import type { Project } from '../types';
import { ErrorText, useLoad } from '../ui/common';
import { decodeBase64, exitLine, type MakeTerm, type TermEvent } from './terminal';
import { makeXterm } from './xterm';
import './terminal.css';

interface Tab {
  key: number;
  title: string;
  projectPath: string;
  runId: string | null;
}

// One terminal: opened on mount, closed when its tab goes.
export function TerminalView(props: { projectPath: string; runId: string | null; makeTerm: MakeTerm; onTitle?: (cwd: string) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [exited, setExited] = useState(false);
  const { projectPath, runId, makeTerm, onTitle } = props;
  const titled = useRef(onTitle);
  titled.current = onTitle;

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = makeTerm();
    term.open(el);
    term.fit();
    let id: string | null = null;
    let gone = false;
    let ended = false;
    const channel = new Channel<TermEvent>((e) => {
      if (gone || ended) return;
      if (e.type === 'data') {
        term.write(decodeBase64(String(e.data)));
        return;
      }
      ended = true;
      term.write(`\r\n${exitLine(e.code)}\r\n`);
      setExited(true);
      channel.close();
    });
    const send = (cmd: string, args: Record<string, unknown>) => {
      if (!id || ended) return;
      invoke(cmd, { id, ...args }).then(
        () => setProblem(null),
        (err) => !gone && setProblem(errorText(err)),
      );
    };
    const input = term.onData((data) => send('terminal_write', { data }));
    const resized = term.onResize(({ cols, rows }) => send('terminal_resize', { cols, rows }));
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => term.fit());
    observer?.observe(el);
    invoke<{ id: string; cwd: string }>('terminal_open', { projectPath, runId, cols: term.cols, rows: term.rows, onEvent: channel }).then(
      (opened) => {
        if (gone) {
          void invoke('terminal_close', { id: opened.id }).catch(() => undefined);
          return;
        }
        id = opened.id;
        titled.current?.(opened.cwd);
        term.focus();
      },
      (err) => {
        if (gone) return;
        ended = true;
        channel.close();
        setProblem(errorText(err));
      },
    );
    return () => {
      gone = true;
      observer?.disconnect();
      input.dispose();
      resized.dispose();
      channel.close();
      if (id) void invoke('terminal_close', { id }).catch(() => undefined);
      term.dispose();
    };
  }, [projectPath, runId, makeTerm]);

  return (
    <div className="terminal-tab">
      {problem ? <ErrorText error={problem} /> : null}
      <div className="terminal-view" data-testid="terminal-view" data-exited={exited ? 'true' : undefined} ref={host} />
    </div>
  );
}

function lastSegment(path: string): string {
  return path.replace(/\/+$/, '').split('/').pop() || path;
}

// `run` and `project` in the route open a terminal in that run's folder.
export function TerminalDock(props: { projectPath?: string | null; runId?: string | null; makeTerm?: MakeTerm }) {
  const makeTerm = props.makeTerm ?? makeXterm;
  const projects = useLoad(() => invoke<Project[]>('list_projects'));
  const [project, setProject] = useState('');
  const next = useRef(1);
  const first = (): Tab[] =>
    props.projectPath ? [{ key: next.current++, title: props.runId ? 'run' : lastSegment(props.projectPath), projectPath: props.projectPath, runId: props.runId ?? null }] : [];
  const [tabs, setTabs] = useState<Tab[]>(first);
  const [active, setActive] = useState<number | null>(() => tabs[0]?.key ?? null);

  const open = () => {
    const path = project || projects.value?.[0]?.path;
    if (!path) return;
    const tab = { key: next.current++, title: lastSegment(path), projectPath: path, runId: null };
    setTabs((t) => [...t, tab]);
    setActive(tab.key);
  };
  const close = (key: number) => {
    setTabs((t) => {
      const left = t.filter((x) => x.key !== key);
      if (active === key) setActive(left[left.length - 1]?.key ?? null);
      return left;
    });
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
            <button role="tab" aria-selected={t.key === active} onClick={() => setActive(t.key)}>
              {t.title}
            </button>
            <button className="small" aria-label={`Close ${t.title}`} onClick={() => close(t.key)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {tabs.length === 0 ? <p className="muted">No terminal open.</p> : null}
      {tabs.map((t) => (
        <div key={t.key} hidden={t.key !== active} className="terminal-pane">
          <TerminalView
            projectPath={t.projectPath}
            runId={t.runId}
            makeTerm={makeTerm}
            onTitle={(cwd) => setTabs((all) => all.map((x) => (x.key === t.key && !x.runId ? { ...x, title: lastSegment(cwd) } : x)))}
          />
        </div>
      ))}
    </div>
  );
}
