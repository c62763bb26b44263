// The system-audio visualizer: spectrum frames of 12,300 bytes from
// `sysaudio_start` (rate, 2048 samples, 1026 magnitudes, little-endian
// floats), the 1024 bins drawn on a log-frequency axis over the waveform.
import { useEffect, useRef, useState } from 'react';
import { BridgeError, Channel, invoke } from '../bridge/bridge';

export const FRAME_BYTES = 12_300;
const SAMPLES = 2048;
const BINS = 1024;
const LOW_HZ = 20;

export interface Frame {
  rate: number;
  samples: Float32Array;
  magnitudes: Float32Array;
}

export function readFrame(buffer: ArrayBuffer): Frame | null {
  if (buffer.byteLength !== FRAME_BYTES) return null;
  const view = new DataView(buffer);
  const rate = view.getFloat32(0, true);
  const samples = new Float32Array(SAMPLES);
  for (let i = 0; i < SAMPLES; i++) samples[i] = view.getFloat32(4 + 4 * i, true);
  const magnitudes = new Float32Array(BINS);
  for (let k = 0; k < BINS; k++) magnitudes[k] = view.getFloat32(8196 + 4 * k, true);
  return { rate, samples, magnitudes };
}

// The x position (0..width) of a frequency on the log axis from 20 Hz to
// half the rate.
export function logX(hz: number, rate: number, width: number): number {
  const high = rate / 2;
  if (hz <= LOW_HZ) return 0;
  return (Math.log(hz / LOW_HZ) / Math.log(high / LOW_HZ)) * width;
}

export function draw(ctx: CanvasRenderingContext2D, f: Frame, width: number, height: number): void {
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = '#e07b39';
  for (let k = 1; k < BINS; k++) {
    const x0 = logX((k * f.rate) / SAMPLES, f.rate, width);
    const x1 = logX(((k + 1) * f.rate) / SAMPLES, f.rate, width);
    const h = Math.min(1, f.magnitudes[k]) * height * 0.8;
    ctx.fillRect(x0, height - h, Math.max(1, x1 - x0), h);
  }
  ctx.strokeStyle = '#f3e3d3';
  ctx.beginPath();
  for (let i = 0; i < SAMPLES; i += 2) {
    const x = (i / SAMPLES) * width;
    const y = height / 2 - f.samples[i] * (height / 4);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
}

let nextSession = 1;

export function VisualizerPage() {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState<{ kind: string; message: string } | null>(null);
  const [rate, setRate] = useState<number | null>(null);
  useEffect(() => {
    const session = nextSession++;
    const ch = new Channel<ArrayBuffer>();
    let pending: Frame | null = null;
    let raf = 0;
    ch.onmessage = (buffer) => {
      pending = readFrame(buffer);
      // Drawn once per display frame, the newest frame winning.
      if (!raf)
        raf = requestAnimationFrame(() => {
          raf = 0;
          const c = canvas.current;
          const ctx = c?.getContext('2d');
          if (c && ctx && pending) draw(ctx, pending, c.width, c.height);
        });
    };
    invoke<{ rate: number; os: string }>('sysaudio_start', { sessionId: session, onFrame: ch }).then(
      (info) => setRate(info.rate),
      (e) => {
        const v = e instanceof BridgeError ? e.value : e;
        const o = (v && typeof v === 'object' ? v : {}) as { kind?: unknown; message?: unknown };
        setError({ kind: typeof o.kind === 'string' ? o.kind : 'failed', message: typeof o.message === 'string' ? o.message : String(e) });
      },
    );
    return () => {
      cancelAnimationFrame(raf);
      ch.close();
      void invoke('sysaudio_stop', { sessionId: session }).catch(() => {});
    };
  }, []);
  return (
    <div className="page">
      <h1>Visualizer</h1>
      {error ? (
        <p className="error" role="alert" data-kind={error.kind}>
          {error.kind === 'permission' ? 'Not allowed: ' : error.kind === 'unavailable' ? 'Not available: ' : ''}
          {error.message}
        </p>
      ) : (
        <p className="muted">{rate ? `System audio at ${rate} Hz` : 'Starting…'}</p>
      )}
      <canvas ref={canvas} data-testid="visualizer-canvas" width={1024} height={320} className="visualizer" />
    </div>
  );
}
