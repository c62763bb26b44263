// Settings sections of the desktop integration: background running and
// updates (check, install with progress, restart).
import { useEffect, useState } from 'react';
import { Channel, invoke, listen } from '../bridge/bridge';
import { ErrorText, useLoad } from '../ui/common';
import { SettingsTabs } from '../ui/places';

const BACKGROUND = [
  ['background_keep_running', 'Keep running in the tray when the window closes', true],
  ['background_notify', 'Notify when agents finish or need an approval', true],
  ['background_auto_resume', 'Resume runs cut off by a quit at the next launch', false],
  ['background_show_names', 'Name the run in notifications', false],
] as const;

export function BackgroundSettings() {
  const stored = useLoad(() => Promise.all(BACKGROUND.map(([key]) => invoke<unknown>('get_setting', { key }))));
  const [error, setError] = useState<unknown>(null);
  return (
    <div className="page">
      <h1>Background</h1>
      <SettingsTabs current="/settings?section=background" />
      <ErrorText error={stored.error ?? error} />
      {stored.value &&
        BACKGROUND.map(([key, label, fallback], i) => {
          const v = stored.value![i];
          const on = typeof v === 'boolean' ? v : fallback;
          return (
            <label key={key} className="switch">
              <input
                type="checkbox"
                checked={on}
                onChange={async (e) => {
                  const value = e.target.checked;
                  try {
                    await invoke('set_setting', { key, value });
                    stored.setValue(stored.value!.map((x, j) => (j === i ? value : x)));
                  } catch (err) {
                    setError(err);
                  }
                }}
              />{' '}
              {label}
            </label>
          );
        })}
    </div>
  );
}

export interface UpdateStatus {
  available: boolean;
  current: string;
  version: string | null;
  notes: string | null;
  pub_date: string | null;
  self_update: boolean;
  download_page: string;
}
type UpdateEvent = { type: 'progress'; downloaded: number; total: number | null } | { type: 'installing' } | { type: 'done' };
export type InstallState =
  | { kind: 'idle' }
  | { kind: 'downloading'; downloaded: number; total: number | null }
  | { kind: 'installing' }
  | { kind: 'done' };

export function nextInstallState(_s: InstallState, e: UpdateEvent): InstallState {
  if (e.type === 'progress') return { kind: 'downloading', downloaded: e.downloaded, total: e.total };
  return { kind: e.type };
}

// "platform://check-updates" may come before this section is shown; the App
// notes it here and the section runs the check when it mounts.
let checkAsked = false;
export function askForUpdateCheck(): void {
  checkAsked = true;
}

export function UpdatesSettings() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [checking, setChecking] = useState(false);
  const [install, setInstall] = useState<InstallState>({ kind: 'idle' });
  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      setStatus(await invoke<UpdateStatus>('update_check'));
    } catch (e) {
      setError(e);
    } finally {
      setChecking(false);
    }
  };
  useEffect(() => {
    if (checkAsked) {
      checkAsked = false;
      void check();
    }
    return listen('platform://check-updates', () => void check());
  }, []);
  const start = async () => {
    setError(null);
    const ch = new Channel<UpdateEvent>();
    ch.onmessage = (e) => setInstall((s) => nextInstallState(s, e));
    try {
      await invoke('update_install', { onEvent: ch });
      setInstall({ kind: 'done' });
    } catch (e) {
      setInstall({ kind: 'idle' });
      setError(e);
    }
  };
  return (
    <div className="page">
      <h1>Updates</h1>
      <SettingsTabs current="/settings?section=updates" />
      <button data-testid="update-check" disabled={checking} onClick={() => void check()}>
        Check for updates
      </button>
      <div data-testid="update-status">
        {status &&
          (status.available ? (
            <>
              <p>
                Version {status.version} is available (running {status.current})
                {status.pub_date ? `, published ${status.pub_date}` : ''}.
              </p>
              {status.notes && <pre className="notes">{status.notes}</pre>}
            </>
          ) : (
            <p>Up to date ({status.current}).</p>
          ))}
        {install.kind === 'installing' && <p>Installing…</p>}
        {install.kind === 'done' && <p>Installed. Restart to finish.</p>}
      </div>
      {status?.available && (
        <p>
          <button onClick={() => void invoke('plugin:opener|open_url', { url: status.download_page }).catch(setError)}>
            Download page
          </button>{' '}
          {status.self_update && install.kind === 'idle' && (
            <button data-testid="update-install" onClick={() => void start()}>
              Install
            </button>
          )}
        </p>
      )}
      {install.kind === 'downloading' &&
        (install.total ? (
          <progress data-testid="update-progress" max={install.total} value={install.downloaded} />
        ) : (
          <progress data-testid="update-progress" />
        ))}
      {(install.kind === 'installing' || install.kind === 'done') && <progress data-testid="update-progress" max={1} value={1} />}
      {install.kind === 'done' && <button onClick={() => void invoke('update_restart').catch(setError)}>Restart</button>}
      <ErrorText error={error} />
    </div>
  );
}
