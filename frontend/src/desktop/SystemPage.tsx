// The machine at a glance: processor, memory, disk, network and battery from
// `hardware_snapshot`, every 1.5 s while the page is shown, one call at a time.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { ErrorText } from '../ui/common';

export interface HwSnapshot {
  cpu_total: number;
  cpu_per_core: number[];
  ram_used: number;
  ram_total: number;
  disk_free: number;
  disk_total: number;
  net_down_bps: number;
  net_up_bps: number;
  battery: { level: number; charging: boolean } | null;
  gpu: null;
  os: string;
  cpu_name: string;
}

export const SNAPSHOT_MS = 1500;
export const HISTORY = 60;

const gb = (bytes: number) => `${(bytes / 2 ** 30).toFixed(1)} GB`;
const rate = (bps: number) => (bps >= 2 ** 20 ? `${(bps / 2 ** 20).toFixed(1)} MB/s` : `${(bps / 1024).toFixed(1)} KB/s`);
const pct = (f: number) => `${Math.round(f * 100)}%`;

function Bar({ value, label, testId }: { value: number; label: string; testId?: string }) {
  return (
    <div className="meter" data-testid={testId}>
      <span>{label}</span>
      <progress max={1} value={Math.max(0, Math.min(1, value))} />
    </div>
  );
}

export function SystemPage() {
  const [snap, setSnap] = useState<HwSnapshot | null>(null);
  const [history, setHistory] = useState<number[]>([]);
  const [error, setError] = useState<unknown>(null);
  const inFlight = useRef(false);
  useEffect(() => {
    let live = true;
    const tick = async () => {
      // Hidden pages and a call still out skip their turn.
      if (inFlight.current || document.hidden) return;
      inFlight.current = true;
      try {
        const s = await invoke<HwSnapshot>('hardware_snapshot');
        if (!live) return;
        setSnap(s);
        setHistory((h) => [...h, s.cpu_total].slice(-HISTORY));
        setError(null);
      } catch (e) {
        if (live) setError(e);
      } finally {
        inFlight.current = false;
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), SNAPSHOT_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return (
    <div className="page">
      <h1>System</h1>
      <ErrorText error={error} />
      {snap && (
        <>
          <p className="muted">
            {snap.os} · {snap.cpu_name}
          </p>
          <Bar testId="hw-cpu" value={snap.cpu_total} label={`Processor ${pct(snap.cpu_total)}`} />
          <div className="cores">
            {snap.cpu_per_core.map((c, i) => (
              <Bar key={i} value={c} label={`Core ${i + 1} ${pct(c)}`} />
            ))}
          </div>
          <svg className="history" viewBox={`0 0 ${HISTORY} 100`} preserveAspectRatio="none" role="img" aria-label="Processor history">
            <polyline
              fill="none"
              stroke="currentColor"
              points={history.map((v, i) => `${i + HISTORY - history.length},${100 - v * 100}`).join(' ')}
            />
          </svg>
          <Bar
            testId="hw-ram"
            value={snap.ram_total ? snap.ram_used / snap.ram_total : 0}
            label={`Memory ${gb(snap.ram_used)} of ${gb(snap.ram_total)}`}
          />
          <Bar
            value={snap.disk_total ? 1 - snap.disk_free / snap.disk_total : 0}
            label={`Disk ${gb(snap.disk_free)} free of ${gb(snap.disk_total)}`}
          />
          <p>
            Network ↓ {rate(snap.net_down_bps)} ↑ {rate(snap.net_up_bps)}
          </p>
          {snap.battery && (
            <p>
              Battery {pct(snap.battery.level)}
              {snap.battery.charging ? ' (charging)' : ''}
            </p>
          )}
        </>
      )}
    </div>
  );
}
