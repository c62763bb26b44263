// What the main window offers at start: the banner of runs cut off by the
// last quit and the sheet of an unseen crash report; and the first-run setup
// of the local model server, which two pages show.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { navigate } from '../router';
import { pullPercent, runPull, type PullState } from '../pages/pull';
import { countText, ErrorText } from '../ui/common';

export interface CutOffRun {
  id: string;
  objective: string;
  project_path: string;
  access: string;
  cut_off_at: string;
}
interface CutOffAnswer {
  runs: CutOffRun[];
  pending: boolean;
}
interface ResumeAnswer {
  resumed: string[];
  failed: string[];
  queued: number;
}
export interface CrashReport {
  file: string;
  at: number;
  text: string;
}
export interface SetupPick {
  id: string;
  size: string;
  why: string;
}
export interface SetupStatus {
  os: string;
  installed: boolean;
  install_path: string | null;
  running: boolean;
  version: string | null;
  endpoint: string;
  model_count: number;
  ram_gb: number;
  picks: SetupPick[];
  cloud_configured: boolean;
  setup_done: boolean;
  can_auto_install: boolean;
  install_command: string | null;
  download_page: string;
}

// While the launch auto-resume decides, the listing is asked again.
export const CUT_OFF_RETRY_MS = 1500;

export function CutOffBanner() {
  const [runs, setRuns] = useState<CutOffRun[]>([]);
  const [answer, setAnswer] = useState<ResumeAnswer | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const ask = () =>
      invoke<CutOffAnswer>('background_cut_off').then((a) => {
        if (!live) return;
        if (a.pending) timer = setTimeout(ask, CUT_OFF_RETRY_MS);
        else setRuns(a.runs);
      }, () => {}); // nothing to offer
    void ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  if (!runs.length && !answer) return null;
  return (
    <section className="banner" data-testid="cutoff-banner" role="status">
      {answer ? (
        <p>
          Resumed {countText(answer.resumed.length, 'run')}
          {answer.queued > 0 ? `; ${answer.queued} more start as others finish` : ''}.
          {answer.failed.map((f) => (
            <span key={f} className="error">
              {' '}
              {f}
            </span>
          ))}
        </p>
      ) : (
        <>
          <p>
            {runs.length} agent run{runs.length === 1 ? ' was' : 's were'} cut off by the last quit:{' '}
            {runs.map((r) => r.objective || 'Untitled run').join(', ')}
          </p>
          <button
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              try {
                setAnswer(await invoke<ResumeAnswer>('background_resume_all'));
                setRuns([]);
              } catch (e) {
                setError(e);
              } finally {
                setBusy(false);
              }
            }}
          >
            Resume all
          </button>
          <button
            onClick={async () => {
              try {
                await invoke('background_dismiss_cut_off');
                setRuns([]);
              } catch (e) {
                setError(e);
              }
            }}
          >
            Dismiss
          </button>
        </>
      )}
      <ErrorText error={error} />
    </section>
  );
}

export function CrashSheet() {
  const [report, setReport] = useState<CrashReport | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    // A report that cannot be read is not offered.
    invoke<CrashReport | null>('crash_pending').then(setReport, () => {});
  }, []);
  if (!report) return null;
  return (
    <div className="sheet" role="dialog" aria-label="Corvanthis crashed" data-testid="crash-sheet">
      <h2>Corvanthis stopped unexpectedly last time</h2>
      <pre className="report">{report.text}</pre>
      <button
        data-testid="crash-dismiss"
        onClick={async () => {
          try {
            await invoke('crash_dismiss');
            setReport(null);
          } catch (e) {
            setError(e);
          }
        }}
      >
        Dismiss
      </button>
      <button onClick={() => navigate('/feedback?crash=1')}>Report</button>
      <ErrorText error={error} />
    </div>
  );
}

export function SetupSheet() {
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [closed, setClosed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [pulls, setPulls] = useState<Record<string, PullState>>({});
  const load = () => invoke<SetupStatus>('setup_status').then(setStatus, setError);
  useEffect(() => {
    // Without a status there is nothing to set up here.
    invoke<SetupStatus>('setup_status').then(setStatus, () => {});
  }, []);
  if (closed || !status || status.setup_done) return null;
  const finish = async () => {
    try {
      await invoke('set_setting', { key: 'setup_done', value: true });
      setClosed(true);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="sheet" role="dialog" aria-label="Set up local models" data-testid="setup-sheet">
      <h2>Local models</h2>
      <p>
        {status.running
          ? `Ollama${status.version ? ` ${status.version}` : ''} is running with ${countText(status.model_count, 'model')}.`
          : status.installed
            ? 'Ollama is installed but not running.'
            : 'Ollama is not installed.'}
      </p>
      {!status.installed && status.install_command && (
        <p>
          Install it from a terminal: <code data-testid="setup-command">{status.install_command}</code>{' '}
          <button
            onClick={async () => {
              await navigator.clipboard?.writeText(status.install_command ?? '');
              setCopied(true);
            }}
          >
            {copied ? 'Copied' : 'Copy'}
          </button>{' '}
          <button onClick={() => void invoke('plugin:opener|open_url', { url: status.download_page }).catch(setError)}>
            Download page
          </button>
        </p>
      )}
      {status.installed && !status.running && (
        <button onClick={() => void invoke('setup_start_ollama').then(load, setError)}>Start server</button>
      )}
      <p>With {status.ram_gb} GB of memory these fit:</p>
      <ul>
        {status.picks.map((p) => {
          const pull = pulls[p.id];
          const percent = pull ? pullPercent(pull) : null;
          return (
            <li key={p.id} data-testid="setup-pick">
              {p.id} ({p.size}, {p.why}){' '}
              {status.running && !pull && (
                <button
                  onClick={() =>
                    void runPull(p.id, (st) => setPulls((all) => ({ ...all, [p.id]: st }))).then((st) => {
                      if (st.phase === 'done') void load();
                    })
                  }
                >
                  Pull
                </button>
              )}
              {pull?.phase === 'pulling' && (percent == null ? <progress /> : <progress max={100} value={percent} />)}
              {pull?.phase === 'done' && ' pulled'}
              {pull?.phase === 'error' && <span className="error"> {pull.message}</span>}
            </li>
          );
        })}
      </ul>
      <button onClick={finish}>Done</button>
      <button onClick={finish}>Skip</button>
      <ErrorText error={error} />
    </div>
  );
}

// Asked once, when the workbench first shows. The set-up of local models is
// offered by Chat's empty state and by Local models only.
export function StartSheets() {
  return (
    <>
      <CutOffBanner />
      <CrashSheet />
    </>
  );
}
