import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge/bridge';
import { Markdown } from '../markdown/Markdown';
import { Badge, countText } from '../ui/common';
import type { SkillFile, SkillRow, SkillsList } from './logic';
import './tools.css';

export const GONE = 'That skill is no longer in the library. Rescan.';

// A SKILL.md split into its front matter (shown as text) and its body.
export function splitFrontMatter(text: string): { front: string | null; body: string } {
  const m = /^---\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  return m ? { front: m[1], body: text.slice(m[0].length) } : { front: null, body: text };
}

// A failure with "Rescan" offered where the sentence asks for it.
function Failure({ error, onRescan }: { error: unknown; onRescan: () => void }) {
  if (error == null) return null;
  const text = errorText(error);
  return (
    <div className="row" role="alert">
      <p className="error">{text}</p>
      {text.endsWith('Rescan.') ? (
        <button className="small" onClick={onRescan}>
          Rescan
        </button>
      ) : null}
    </div>
  );
}

function SkillText({ text }: { text: string }) {
  const { front, body } = splitFrontMatter(text);
  return (
    <>
      {front !== null ? <pre className="tools-output mono small">{front}</pre> : null}
      <Markdown text={body} />
    </>
  );
}

export function SkillsPage() {
  const [list, setList] = useState<SkillsList | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [file, setFile] = useState<SkillFile | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [viewError, setViewError] = useState<unknown>(null);
  const seq = useRef(0);

  const load = useCallback(async (include?: boolean): Promise<SkillsList | null> => {
    const n = ++seq.current;
    setError(null);
    try {
      const next = await invoke<SkillsList>('skills_list', include === undefined ? {} : { includeClaudeSkills: include });
      if (n !== seq.current) return null;
      setList(next);
      return next;
    } catch (e) {
      if (n === seq.current) setError(e);
      return null;
    }
  }, []);

  const open = useCallback(async (id: string) => {
    setSelected(id);
    setFile(null);
    setViewError(null);
    try {
      setFile(await invoke<SkillFile>('skills_read', { id }));
    } catch (e) {
      setViewError(e);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const rescan = async () => {
    const next = await load();
    setViewError(null);
    if (next && selected && next.skills.some((s) => s.id === selected)) void open(selected);
    else if (next) {
      setSelected(null);
      setFile(null);
    }
  };

  const create = async () => {
    setError(null);
    try {
      const dir = await invoke<string>('skills_create');
      const next = await load();
      const made = next?.skills.find((s) => s.dir === dir) ?? next?.skills.find((s) => dir.endsWith('/' + s.name));
      if (made) void open(made.id);
    } catch (e) {
      setError(e);
    }
  };

  const simple = async (cmd: string, args: Record<string, unknown> = {}) => {
    setError(null);
    try {
      await invoke(cmd, args);
    } catch (e) {
      setError(e);
    }
  };

  const skills = list?.skills ?? [];
  const current: SkillRow | undefined = skills.find((s) => s.id === selected);
  return (
    <div className="page skills-page" data-testid="skills-page">
      <h1>Skills</h1>
      <div className="row wrap">
        <button onClick={() => void create()}>New skill</button>
        <button onClick={() => void simple('skills_open_folder')}>Open skills folder</button>
        <button onClick={() => void rescan()}>Rescan</button>
        <label className="check">
          <input
            type="checkbox"
            data-testid="include-claude"
            checked={list?.include_claude ?? true}
            disabled={!list}
            onChange={(e) => void load(e.target.checked)}
          />{' '}
          Include Claude Code skills
        </label>
      </div>
      {list ? (
        <p className="muted small">
          Skills folder <span className="mono">{list.vessric_dir}</span>
          {list.include_claude ? (
            <>
              {' '}
              · Claude Code <span className="mono">{list.claude_dir}</span>
            </>
          ) : null}
        </p>
      ) : null}
      <Failure error={error} onRescan={() => void rescan()} />
      <div className="skills-layout">
        <div>
          <p className="muted small">{list ? countText(skills.length, 'skill') : 'Loading…'}</p>
          <ul className="skills-list" data-testid="skills-list">
            {skills.map((s) => (
              <li key={s.id}>
                <button aria-current={s.id === selected ? 'true' : undefined} data-testid="skill" data-name={s.name} onClick={() => void open(s.id)}>
                  <strong>{s.name}</strong> <Badge kind={s.source === 'Claude Code' ? 'cloud' : 'local'}>{s.source}</Badge>
                  <div className="muted small">{s.description}</div>
                </button>
              </li>
            ))}
          </ul>
        </div>
        <section className="skills-viewer card" aria-label="Skill">
          {current ? (
            <>
              <div className="row">
                <h2 className="grow">{current.name}</h2>
                <button onClick={() => void simple('skills_reveal', { id: current.id })}>Reveal</button>
              </div>
              <p className="muted small mono">{current.dir}</p>
            </>
          ) : (
            <p className="muted">Choose a skill to read it.</p>
          )}
          <Failure error={viewError} onRescan={() => void rescan()} />
          {file ? (
            <div data-testid="skill-file">
              {file.truncated ? (
                <p className="warn small" data-testid="skill-truncated">
                  This SKILL.md is longer than 200,000 bytes; only its beginning is shown.
                </p>
              ) : null}
              <SkillText text={file.text} />
              <h3>Other files</h3>
              {file.files.length ? (
                <ul className="mono small" data-testid="skill-files">
                  {file.files.map((f) => (
                    <li key={f}>{f}</li>
                  ))}
                </ul>
              ) : (
                <p className="muted small">None.</p>
              )}
            </div>
          ) : null}
        </section>
      </div>
    </div>
  );
}
