// The visualizer: the 1024 bins of a spectrum on a log-frequency axis over the
// waveform. Three sources: the computer's sound through `sysaudio_start`
// (frames of 12,300 bytes: rate, 2048 samples, 1026 magnitudes, little-endian
// floats), or, analysed in the page, a chosen audio file (FILE) or the
// microphone (Microphone).
import { useEffect, useRef, useState } from 'react';
import { BridgeError, Channel, invoke } from '../bridge/bridge';
import { BINS, SAMPLES, spectrum } from './spectrum';

export const FRAME_BYTES = 12_300;
const LOW_HZ = 20;

export interface Frame {
  rate: number;
  samples: Float32Array;
  magnitudes: Float32Array;
}

export type Source = 'system' | 'file' | 'mic';

interface Problem {
  kind: string;
  message: string;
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

// The frequency at x on that axis.
export function hzAt(x: number, rate: number, width: number): number {
  return LOW_HZ * Math.pow(rate / 2 / LOW_HZ, x / width);
}

const columns = new Float32Array(4096);

export function draw(ctx: CanvasRenderingContext2D, f: Frame, width: number, height: number): void {
  ctx.clearRect(0, 0, width, height);
  // Bins that share a pixel column (most of the high ones on a log axis) are
  // drawn once, at their highest.
  const w = Math.min(width, columns.length);
  columns.fill(0, 0, w);
  for (let k = 1; k < BINS; k++) {
    const x0 = Math.floor(logX((k * f.rate) / SAMPLES, f.rate, w));
    const x1 = Math.max(x0 + 1, Math.floor(logX(((k + 1) * f.rate) / SAMPLES, f.rate, w)));
    const m = Math.min(1, f.magnitudes[k]);
    for (let x = x0; x < x1 && x < w; x++) if (m > columns[x]) columns[x] = m;
  }
  ctx.fillStyle = '#e07b39';
  ctx.beginPath();
  for (let x = 0; x < w; x++) {
    const h = columns[x] * height * 0.8;
    if (h >= 0.5) ctx.rect(x, height - h, 1, h);
  }
  ctx.fill();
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

function problemOf(e: unknown): Problem {
  const v = e instanceof BridgeError ? e.value : e;
  const o = (v && typeof v === 'object' ? v : {}) as { kind?: unknown; message?: unknown };
  return { kind: typeof o.kind === 'string' ? o.kind : 'failed', message: typeof o.message === 'string' ? o.message : String(e) };
}

// A refusal of the page's own audio: the microphone's permission and
// devices, a file that is no audio.
function pageProblem(e: unknown, source: Source): Problem {
  const name = e instanceof Error || (e && typeof e === 'object' && 'name' in e) ? String((e as { name: unknown }).name) : '';
  const detail = e instanceof Error ? e.message : String(e);
  if (name === 'NotAllowedError' || name === 'SecurityError') return { kind: 'permission', message: `The microphone is not allowed here: ${detail}` };
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return { kind: 'unavailable', message: 'No microphone was found.' };
  if (source === 'file') return { kind: 'failed', message: `This file could not be read as audio: ${detail}` };
  return { kind: 'failed', message: detail };
}

let nextSession = 1;

function useSystemAudio(on: boolean, canvas: React.RefObject<HTMLCanvasElement | null>, report: (p: Problem | null, status: string) => void) {
  useEffect(() => {
    if (!on) return;
    const session = nextSession++;
    const ch = new Channel<ArrayBuffer>();
    let live = true;
    // Each frame is drawn as it comes: they come 47 times a second, slower
    // than the display, so none waits for another.
    ch.onmessage = (buffer) => {
      const f = readFrame(buffer);
      const c = canvas.current;
      const ctx = c?.getContext('2d');
      if (f && c && ctx) draw(ctx, f, c.width, c.height);
    };
    report(null, 'Starting…');
    invoke<{ rate: number; os: string }>('sysaudio_start', { sessionId: session, onFrame: ch }).then(
      (info) => live && report(null, `System audio at ${info.rate} Hz`),
      (e) => live && report(problemOf(e), ''),
    );
    return () => {
      live = false;
      ch.close();
      void invoke('sysaudio_stop', { sessionId: session }).catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [on]);
}

// The page's one audio context. The engine lets a context run only once a
// click has asked for sound, so the clicks on File and Microphone make or resume it.
let shared: AudioContext | null = null;
function audioContext(): AudioContext | null {
  const Context = globalThis.AudioContext;
  if (!Context) return null;
  if (!shared || shared.state === 'closed') shared = new Context();
  void shared.resume().catch(() => {});
  return shared;
}

// A chosen file played and analysed, or the microphone analysed (not played,
// so it cannot feed back), through Web Audio.
function usePageAudio(source: Source, file: File | null, canvas: React.RefObject<HTMLCanvasElement | null>, report: (p: Problem | null, status: string) => void) {
  useEffect(() => {
    if (source === 'system' || (source === 'file' && !file)) return;
    const audio = audioContext();
    if (!audio) {
      report({ kind: 'unavailable', message: 'Audio analysis is not available in this window.' }, '');
      return;
    }
    const analyser = audio.createAnalyser();
    analyser.fftSize = SAMPLES;
    analyser.smoothingTimeConstant = 0;
    // A file is heard as it is analysed; the microphone is not played back.
    if (source === 'file') analyser.connect(audio.destination);
    const samples = new Float32Array(SAMPLES);
    const magnitudes = new Float32Array(BINS);
    let stopped = false;
    let player: AudioBufferSourceNode | null = null;
    let mic: MediaStreamAudioSourceNode | null = null;
    let stream: MediaStream | null = null;
    let raf = 0;
    const frame = () => {
      if (stopped) return;
      // Read once a display frame: the newest 2048 samples.
      analyser.getFloatTimeDomainData(samples);
      const c = canvas.current;
      const ctx = c?.getContext('2d');
      if (c && ctx) draw(ctx, { rate: audio.sampleRate, samples, magnitudes: spectrum(samples, magnitudes) }, c.width, c.height);
      raf = requestAnimationFrame(frame);
    };
    report(null, 'Starting…');
    (async () => {
      if (source === 'file' && file) {
        const decoded = await audio.decodeAudioData(await file.arrayBuffer());
        if (stopped) return;
        player = audio.createBufferSource();
        player.buffer = decoded;
        player.connect(analyser);
        player.onended = () => !stopped && report(null, `${file.name}: played to the end`);
        player.start();
        report(null, `${file.name} at ${audio.sampleRate} Hz`);
      } else {
        if (!navigator.mediaDevices?.getUserMedia) throw Object.assign(new Error('No microphone access in this window.'), { name: 'NotFoundError' });
        const got = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        if (stopped) {
          for (const t of got.getTracks()) t.stop();
          return;
        }
        stream = got;
        mic = audio.createMediaStreamSource(got);
        mic.connect(analyser);
        report(null, `Microphone at ${audio.sampleRate} Hz`);
      }
      frame();
    })().catch((e) => !stopped && report(pageProblem(e, source), ''));
    return () => {
      stopped = true;
      cancelAnimationFrame(raf);
      try {
        player?.stop();
      } catch {
        // never started
      }
      player?.disconnect();
      mic?.disconnect();
      analyser.disconnect();
      for (const t of stream?.getTracks() ?? []) t.stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, file]);
}

export function VisualizerPage() {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [source, setSource] = useState<Source>('system');
  const [file, setFile] = useState<File | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [status, setStatus] = useState('');
  const report = (p: Problem | null, s: string) => {
    setProblem(p);
    setStatus(s);
  };
  useSystemAudio(source === 'system', canvas, report);
  usePageAudio(source, file, canvas, report);
  useEffect(
    () => () => {
      void shared?.close().catch(() => {});
      shared = null;
    },
    [],
  );

  const pick = (next: Source) => {
    if (next === source) return;
    canvas.current?.getContext('2d')?.clearRect(0, 0, canvas.current.width, canvas.current.height);
    setSource(next);
  };
  return (
    <div className="page">
      <h1>Visualizer</h1>
      <div className="row wrap" role="group" aria-label="Source">
        <button aria-pressed={source === 'system'} onClick={() => pick('system')}>
          System audio
        </button>
        <label className={source === 'file' ? 'button pressed' : 'button'} onClick={() => audioContext()}>
          File
          <input
            type="file"
            accept="audio/*"
            data-testid="visualizer-file"
            hidden
            onChange={(e) => {
              const chosen = e.target.files?.[0] ?? null;
              e.target.value = '';
              if (!chosen) return;
              setFile(chosen);
              pick('file');
            }}
          />
        </label>
        <button
          aria-pressed={source === 'mic'}
          onClick={() => {
            audioContext();
            pick('mic');
          }}
        >
          Microphone
        </button>
      </div>
      {problem ? (
        <p className="error" role="alert" data-kind={problem.kind}>
          {problem.kind === 'permission' ? 'Not allowed: ' : problem.kind === 'unavailable' ? 'Not available: ' : ''}
          {problem.message}
        </p>
      ) : (
        <p className="muted" data-testid="visualizer-status">
          {status}
        </p>
      )}
      <canvas ref={canvas} data-testid="visualizer-canvas" width={1024} height={320} className="visualizer" />
    </div>
  );
}
