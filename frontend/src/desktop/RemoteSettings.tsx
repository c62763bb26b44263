// Remote access: the phone service's switch and status, pairing a phone with
// a QR code (shown as a picture, never as markup) and the paired devices.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { ConfirmDialog, ErrorText, useLoad } from '../ui/common';
import { SettingsTabs } from '../ui/places';

export interface Device {
  id: string;
  name: string;
  paired_at: string;
  last_seen: string;
}
export type RemoteStatus =
  | { state: 'off' }
  | { state: 'starting' }
  | { state: 'running'; url: string; host: string; ip: string; port: number }
  | { state: 'error'; message: string };
export interface RemoteInfo {
  enabled: boolean;
  status: RemoteStatus;
  devices: Device[];
}
interface PairStart {
  url: string;
  svg: string;
  expires_in_secs: number;
}

export const DEVICE_POLL_MS = 2000;

export function svgDataUrl(svg: string): string {
  return `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(svg)))}`;
}

function StatusLine({ status }: { status: RemoteStatus }) {
  switch (status.state) {
    case 'off':
      return <>Off</>;
    case 'starting':
      return <>Starting…</>;
    case 'running':
      return (
        <>
          Running at {status.url} ({status.ip})
        </>
      );
    case 'error':
      return <span className="error">{status.message}</span>;
  }
}

export function RemoteSettings() {
  const info = useLoad(() => invoke<RemoteInfo>('remote_status'));
  const [busy, setBusy] = useState(false);
  const [pair, setPair] = useState<PairStart | null>(null);
  const [left, setLeft] = useState(0);
  const [revoking, setRevoking] = useState<Device | null>(null);
  const [error, setError] = useState<unknown>(null);
  const polling = useRef(false);

  // While a code is shown: the countdown, and the devices every 2 s (a phone
  // that pairs appears), one call at a time; both stop with the code.
  useEffect(() => {
    if (!pair) return;
    const started = Date.now();
    const tick = setInterval(() => {
      const rest = Math.max(0, pair.expires_in_secs - Math.floor((Date.now() - started) / 1000));
      setLeft(rest);
      if (rest === 0) setPair(null);
    }, 1000);
    const poll = setInterval(async () => {
      if (polling.current || document.hidden) return;
      polling.current = true;
      try {
        info.setValue(await invoke<RemoteInfo>('remote_status'));
      } catch (e) {
        setError(e);
      } finally {
        polling.current = false;
      }
    }, DEVICE_POLL_MS);
    return () => {
      clearInterval(tick);
      clearInterval(poll);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pair]);

  const v = info.value;
  return (
    <div className="page">
      <h1>Remote access</h1>
      <SettingsTabs current="/settings?section=remote" />
      <ErrorText error={info.error ?? error} />
      {v && (
        <>
          <label className="switch">
            <input
              type="checkbox"
              data-testid="remote-switch"
              checked={v.enabled}
              disabled={busy}
              onChange={async (e) => {
                setBusy(true);
                setError(null);
                try {
                  info.setValue(await invoke<RemoteInfo>('remote_set_enabled', { enabled: e.target.checked }));
                } catch (err) {
                  setError(err);
                } finally {
                  setBusy(false);
                }
              }}
            />{' '}
            Let a paired phone reach Corvanthis
          </label>
          <p data-testid="remote-status">{busy ? 'Starting…' : <StatusLine status={v.status} />}</p>
          {v.status.state === 'running' && !pair && (
            <button
              data-testid="pair-start"
              onClick={async () => {
                try {
                  const p = await invoke<PairStart>('remote_pair_start');
                  setLeft(p.expires_in_secs);
                  setPair(p);
                } catch (e) {
                  setError(e);
                }
              }}
            >
              Pair a phone
            </button>
          )}
          {pair && (
            <div className="pairing">
              <img data-testid="pair-qr" alt="Pairing code" src={svgDataUrl(pair.svg)} />
              <p>
                <code data-testid="pair-link">{pair.url}</code>{' '}
                <button onClick={() => void navigator.clipboard?.writeText(pair.url)}>Copy</button>
              </p>
              <p className="muted">
                Valid for {Math.floor(left / 60)}:{String(left % 60).padStart(2, '0')}
              </p>
              <button
                onClick={async () => {
                  setPair(null);
                  await invoke('remote_pair_cancel').catch(setError);
                }}
              >
                Cancel
              </button>
            </div>
          )}
          <h2>Paired phones</h2>
          {v.devices.length === 0 && <p className="muted">None yet.</p>}
          <ul>
            {v.devices.map((d) => (
              <li key={d.id} data-testid="device-row">
                {d.name} · paired {d.paired_at} · last seen {d.last_seen}{' '}
                <button data-testid="device-revoke" onClick={() => setRevoking(d)}>
                  Revoke
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {revoking && (
        <ConfirmDialog
          title="Revoke this phone?"
          message={`${revoking.name} will no longer reach Corvanthis.`}
          confirmLabel="Revoke"
          onCancel={() => setRevoking(null)}
          onConfirm={async () => {
            const d = revoking;
            setRevoking(null);
            try {
              info.setValue(await invoke<RemoteInfo>('remote_revoke', { id: d.id }));
            } catch (e) {
              setError(e);
            }
          }}
        />
      )}
    </div>
  );
}
