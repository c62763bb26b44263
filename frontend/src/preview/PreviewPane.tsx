// The live preview of a project: its page in a sandboxed frame of its own
// origin, reloaded when the folder's signature changes; its development
// server after the user reviewed what will run; a run's screenshots.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { navigate } from '../router';
import { ErrorText, formatTime } from '../ui/common';
import { usePoll } from './poll';
import type { DevPlan, DevStatus, PreviewInfo, ShotInfo } from './types';

export const SIGNATURE_POLL_MS = 2000;
export const DEV_POLL_MS = 1000;

// The console. Lines are appended to the page as they arrive and a line
// already shown is never rendered again, so a poll costs the same however
// long the log has grown. `lines` only grows; a new log is a new Console
// (a new key).
function Console({ lines }: { lines: readonly string[] }) {
  const box = useRef<HTMLPreElement>(null);
  const shown = useRef(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (lines.length < shown.current) {
      el.textContent = '';
      shown.current = 0;
    }
    if (lines.length === shown.current) return;
    const added = document.createDocumentFragment();
    for (let i = shown.current; i < lines.length; i++) {
      const line = document.createElement('div');
      line.textContent = lines[i] || ' ';
      added.appendChild(line);
    }
    el.appendChild(added);
    shown.current = lines.length;
  }, [lines]);
  return <pre ref={box} className="dev-console" aria-label="Development server output" />;
}

function CodeList({ lines }: { lines: string[] }) {
  return (
    <ul className="small">
      {lines.map((l, i) => (
        <li key={i}>
          <code>{l}</code>
        </li>
      ))}
    </ul>
  );
}

function DevServer(props: { projectPath: string; onUrl: (url: string | null) => void }) {
  const [plan, setPlan] = useState<DevPlan | null>(null);
  const [status, setStatus] = useState<DevStatus | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [cursor, setCursor] = useState(0);
  const [starts, setStarts] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const { projectPath, onUrl } = props;

  const take = (s: DevStatus | null) => {
    if (!s) return;
    setStatus(s);
    setLines((old) => old.concat(s.lines));
    setCursor(s.next);
    onUrl(s.running ? s.url : null);
  };

  usePoll(
    async () => {
      try {
        take(await invoke<DevStatus | null>('preview_dev_status', { projectPath, since: cursor }));
      } catch (e) {
        setError(e);
      }
    },
    DEV_POLL_MS,
    status?.running === true,
  );

  const review = async () => {
    setError(null);
    try {
      setPlan(await invoke<DevPlan>('preview_dev_plan', { projectPath }));
    } catch (e) {
      setError(e);
    }
  };
  const start = async (shown: DevPlan) => {
    setError(null);
    setLines([]);
    setCursor(0);
    setStarts((n) => n + 1);
    try {
      // The hash of the plan on screen, never one fetched afresh.
      const s = await invoke<DevStatus>('preview_dev_start', { projectPath, shownHash: shown.hash });
      setPlan(null);
      take(s);
    } catch (e) {
      setError(e);
    }
  };
  const stop = async () => {
    try {
      await invoke('preview_dev_stop', { projectPath });
      take(await invoke<DevStatus | null>('preview_dev_status', { projectPath, since: cursor }));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div className="dev-server">
      <div className="row">
        {!status?.running ? <button onClick={() => void review()}>Run dev server</button> : null}
        {status?.running ? <button onClick={() => void stop()}>Stop</button> : null}
        {status ? (
          <span className="small muted">
            <code>{status.command}</code>{' '}
            {status.running ? 'running' : `ended${status.exit_code != null ? ` with code ${status.exit_code}` : ''}`}
          </span>
        ) : null}
        {status?.url ? (
          <a href={status.url} target="_blank" rel="noreferrer">
            {status.url}
          </a>
        ) : null}
      </div>
      <ErrorText error={error} />
      {plan ? (
        <div className="dev-plan">
          <p>This will run:</p>
          <CodeList lines={plan.lines} />
          {plan.npmrc.length ? (
            <>
              <p className="small">Settings in .npmrc:</p>
              <CodeList lines={plan.npmrc} />
            </>
          ) : null}
          {plan.warnings.map((w, i) => (
            <p key={i} className="small warn">
              {w}
            </p>
          ))}
          <div className="row">
            <button onClick={() => void start(plan)}>Start</button>
            <button onClick={() => setPlan(null)}>Cancel</button>
          </div>
        </div>
      ) : null}
      {status ? <Console key={starts} lines={lines} /> : null}
    </div>
  );
}

function Screenshots({ runId, devUrl }: { runId: string; devUrl: string | null }) {
  const [chrome, setChrome] = useState<boolean | null>(null);
  const [shot, setShot] = useState<ShotInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    invoke<boolean>('preview_has_chrome').then(
      (yes) => live && setChrome(yes),
      () => live && setChrome(false),
    );
    invoke<ShotInfo | null>('preview_latest_screenshot', { runId }).then(
      (s) => live && setShot(s),
      (e) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [runId]);
  const take = async () => {
    setBusy(true);
    setError(null);
    try {
      setShot(await invoke<ShotInfo>('preview_screenshot', devUrl ? { runId, devUrl } : { runId }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="shots">
      <div className="row">
        <button disabled={!chrome || busy} onClick={() => void take()}>
          {busy ? 'Taking…' : 'Screenshot'}
        </button>
        {chrome === false ? <span className="small muted">No Chromium was found, so no screenshots can be taken.</span> : null}
      </div>
      <ErrorText error={error} />
      {shot ? (
        <figure>
          <img src={shot.data_url} alt="Screenshot of the page" className="shot" />
          <figcaption className="small muted">{formatTime(new Date(shot.taken_at).toISOString())}</figcaption>
          {shot.console.length ? <Console key={shot.path} lines={shot.console} /> : null}
        </figure>
      ) : null}
    </div>
  );
}

export function PreviewPane(props: { projectPath: string; runId?: string | null; onClose: () => void }) {
  const { projectPath } = props;
  const runId = props.runId ?? null;
  const [info, setInfo] = useState<PreviewInfo | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [reloads, setReloads] = useState(0);
  const [devUrl, setDevUrl] = useState<string | null>(null);
  const signature = useRef<string | null>(null);

  const open = async () => {
    try {
      const next = await invoke<PreviewInfo>('preview_open', runId ? { projectPath, runId } : { projectPath });
      // A changed folder reloads the frame.
      if (signature.current !== null && signature.current !== next.signature) setReloads((n) => n + 1);
      signature.current = next.signature;
      setInfo(next);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    void open();
    return () => {
      void invoke('preview_stop', { projectPath }).catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath, runId]);
  usePoll(open, SIGNATURE_POLL_MS, info !== null);

  const src = devUrl ?? info?.url ?? null;
  return (
    <div className="preview-pane">
      <div className="row">
        <h2 className="grow">Preview</h2>
        <button onClick={props.onClose}>Close</button>
      </div>
      <ErrorText error={error} />
      {info && info.entry === null && !info.dev_script ? (
        <div data-testid="preview-no-page">
          <p className="muted">No page yet: this project has no index.html and no dev script in package.json.</p>
          <button
            onClick={() => {
              props.onClose();
              navigate(`/agents/new?${new URLSearchParams({ project: projectPath }).toString()}`);
            }}
          >
            Ask an agent to make one
          </button>
        </div>
      ) : info && info.entry === null && !devUrl ? (
        <p className="muted">No page yet</p>
      ) : null}
      {src ? (
        <iframe
          key={`${src} ${reloads}`}
          title="Page preview"
          className="preview-frame"
          src={src}
          sandbox="allow-scripts allow-forms allow-same-origin"
        />
      ) : null}
      {info?.dev_script ? <DevServer projectPath={projectPath} onUrl={setDevUrl} /> : null}
      {runId ? <Screenshots runId={runId} devUrl={devUrl} /> : null}
    </div>
  );
}
