import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, deferred, fakeBridge, flush, mount, type Mounted } from '../test/harness';
import { UpdatesSettings } from './DesktopSettings';
import { CrashSheet, CUT_OFF_RETRY_MS, CutOffBanner, SetupSheet, type SetupStatus } from './StartSheets';
import { SNAPSHOT_MS, SystemPage, type HwSnapshot } from './SystemPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  vi.useRealTimers();
});

const run = { id: 'r1', objective: 'Fix the build', project_path: '/p', access: 'ask', cut_off_at: '2026-01-01T00:00:00Z' };

describe('start sheets', () => {
  it('asks for cut-off runs again while the auto-resume decides, then resumes them', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    let pending = true;
    fake.on('background_cut_off', () => ({ runs: pending ? [] : [run], pending }));
    fake.on('background_resume_all', { resumed: ['r2'], failed: ['abcdefgh: No model.'], queued: 0 });
    m = await mount(<CutOffBanner />);
    expect(m.el.querySelector('[data-testid="cutoff-banner"]')).toBeNull();
    pending = false;
    await act(async () => vi.advanceTimersByTime(CUT_OFF_RETRY_MS));
    await flush();
    expect(fake.callsOf('background_cut_off')).toHaveLength(2);
    expect(m.el.querySelector('[data-testid="cutoff-banner"]')?.textContent).toContain('Fix the build');
    await click(button(m.el, 'Resume all'));
    const text = m.el.querySelector('[data-testid="cutoff-banner"]')?.textContent ?? '';
    expect(text).toContain('Resumed 1 run.');
    expect(text).toContain('abcdefgh: No model.');
  });

  it('dismisses the banner and the crash sheet through the core', async () => {
    const fake = fakeBridge();
    fake.on('background_cut_off', { runs: [run], pending: false });
    fake.on('background_dismiss_cut_off', null);
    m = await mount(<CutOffBanner />);
    await click(button(m.el, 'Dismiss'));
    expect(fake.callsOf('background_dismiss_cut_off')).toHaveLength(1);
    expect(m.el.querySelector('[data-testid="cutoff-banner"]')).toBeNull();
    m.unmount();

    fake.on('crash_pending', { file: '/d/crashes/crash-1-2.txt', at: 1, text: '<b>panic</b>' });
    fake.on('crash_dismiss', null);
    m = await mount(<CrashSheet />);
    const sheet = m.el.querySelector('[data-testid="crash-sheet"]');
    expect(sheet?.querySelector('pre')?.textContent).toBe('<b>panic</b>');
    expect(sheet?.querySelector('b')).toBeNull(); // text, never markup
    await click(m.el.querySelector('[data-testid="crash-dismiss"]'));
    expect(fake.callsOf('crash_dismiss')).toHaveLength(1);
    expect(m.el.querySelector('[data-testid="crash-sheet"]')).toBeNull();
  });

  it('offers the Linux install command until setup is done', async () => {
    const fake = fakeBridge();
    const status: SetupStatus = {
      os: 'linux', installed: false, install_path: null, running: false, version: null, endpoint: 'http://127.0.0.1:11434',
      model_count: 0, ram_gb: 15.5, picks: [{ id: 'gemma4:e4b', size: '6.6 GB', why: 'fast' }], cloud_configured: false,
      setup_done: false, can_auto_install: false, install_command: 'curl -fsSL https://x/install.sh | sh', download_page: 'https://x/download',
    };
    fake.on('setup_status', status);
    fake.on('set_setting', null);
    m = await mount(<SetupSheet />);
    expect(m.el.querySelector('[data-testid="setup-command"]')?.textContent).toBe('curl -fsSL https://x/install.sh | sh');
    expect(m.el.querySelector('[data-testid="setup-pick"]')?.textContent).toContain('gemma4:e4b (6.6 GB, fast)');
    await click(button(m.el, 'Skip'));
    expect(fake.callsOf('set_setting')).toEqual([{ key: 'setup_done', value: true }]);
    expect(m.el.querySelector('[data-testid="setup-sheet"]')).toBeNull();
    m.unmount();
    fake.on('setup_status', { ...status, setup_done: true });
    m = await mount(<SetupSheet />);
    expect(m.el.querySelector('[data-testid="setup-sheet"]')).toBeNull();
    m.unmount();
    fake.on('setup_status', { ...status, installed: true, running: true, version: '0.9', model_count: 1 });
    m = await mount(<SetupSheet />);
    expect(m.el.textContent).toContain('Ollama 0.9 is running with 1 model.');
  });
});

describe('updates', () => {
  it('checks, installs with progress and offers the restart', async () => {
    const fake = fakeBridge();
    fake.on('update_check', { available: true, current: '0.2.9', version: '0.3.0', notes: 'Faster.', pub_date: '2026-01-01', self_update: true, download_page: 'https://u/velmor/' });
    const installing = deferred();
    let channel: unknown;
    fake.on('update_install', (a) => {
      channel = a.onEvent;
      return installing.promise;
    });
    fake.on('update_restart', null);
    m = await mount(<UpdatesSettings />);
    await click(m.el.querySelector('[data-testid="update-check"]'));
    expect(m.el.querySelector('[data-testid="update-status"]')?.textContent).toContain('Version 0.3.0 is available');
    expect(m.el.textContent).toContain('Faster.');
    await click(m.el.querySelector('[data-testid="update-install"]'));
    await act(async () => fake.send(channel, { type: 'progress', downloaded: 10, total: null }));
    let bar = m.el.querySelector('[data-testid="update-progress"]') as HTMLProgressElement;
    expect(bar.hasAttribute('value')).toBe(false); // indeterminate without a length
    await act(async () => fake.send(channel, { type: 'progress', downloaded: 50, total: 100 }));
    bar = m.el.querySelector('[data-testid="update-progress"]') as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([50, 100]);
    await act(async () => fake.send(channel, { type: 'installing' }));
    expect(m.el.textContent).toContain('Installing…');
    await act(async () => {
      fake.send(channel, { type: 'done' });
      installing.resolve(null);
    });
    await flush();
    await click(button(m.el, 'Restart'));
    expect(fake.callsOf('update_restart')).toHaveLength(1);
  });

  it('runs the check when the tray asks and shows a refusal verbatim', async () => {
    const fake = fakeBridge();
    fake.on('update_check', () => {
      throw 'The update server answered 404 Not Found.';
    });
    m = await mount(<UpdatesSettings />);
    await act(async () => fake.emitEvent('platform://check-updates', null));
    await flush();
    expect(fake.callsOf('update_check')).toHaveLength(1);
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('The update server answered 404 Not Found.');
  });
});

describe('system page', () => {
  it('polls one snapshot at a time and stops when it goes', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const snap: HwSnapshot = {
      cpu_total: 0.25, cpu_per_core: [0.5, 0], ram_used: 2 ** 31, ram_total: 2 ** 33, disk_free: 2 ** 30, disk_total: 2 ** 32,
      net_down_bps: 2048, net_up_bps: 0, battery: null, gpu: null, os: 'Debian GNU/Linux 12', cpu_name: 'Test CPU',
    };
    let answer = deferred<HwSnapshot>();
    fake.on('hardware_snapshot', () => answer.promise);
    m = await mount(<SystemPage />);
    await act(async () => vi.advanceTimersByTime(SNAPSHOT_MS * 3));
    expect(fake.callsOf('hardware_snapshot')).toHaveLength(1); // never two in flight
    await act(async () => answer.resolve(snap));
    await flush();
    expect(m.el.querySelector('[data-testid="hw-cpu"]')?.textContent).toContain('Processor 25%');
    expect(m.el.querySelector('[data-testid="hw-ram"]')?.textContent).toContain('of 8.0 GB');
    answer = deferred<HwSnapshot>();
    await act(async () => vi.advanceTimersByTime(SNAPSHOT_MS));
    expect(fake.callsOf('hardware_snapshot')).toHaveLength(2);
    answer.resolve(snap);
    m.unmount();
    m = undefined;
    await act(async () => vi.advanceTimersByTime(SNAPSHOT_MS * 4));
    expect(fake.callsOf('hardware_snapshot')).toHaveLength(2);
  });
});

describe('remote access', () => {
  it('shows the QR as a picture, counts down and polls devices only while the code is shown', async () => {
    vi.useFakeTimers();
    const { RemoteSettings } = await import('./RemoteSettings');
    const fake = fakeBridge();
    const running = { state: 'running', url: 'https://box.tail0.ts.net:47821', host: 'box', ip: '100.64.0.1', port: 47821 };
    let devices: unknown[] = [];
    fake.on('remote_status', () => ({ enabled: true, status: running, devices }));
    fake.on('remote_pair_start', { url: 'https://box.tail0.ts.net:47821/pair#ab', svg: '<svg xmlns="http://www.w3.org/2000/svg"><script>x</script></svg>', expires_in_secs: 125 });
    fake.on('remote_pair_cancel', null);
    fake.on('remote_revoke', () => ({ enabled: true, status: running, devices: (devices = []) }));
    m = await mount(<RemoteSettings />);
    expect(m.el.querySelector('[data-testid="remote-status"]')?.textContent).toBe('Running at https://box.tail0.ts.net:47821 (100.64.0.1)');
    await click(m.el.querySelector('[data-testid="pair-start"]'));
    const qr = m.el.querySelector('[data-testid="pair-qr"]') as HTMLImageElement;
    expect(qr.tagName).toBe('IMG');
    expect(qr.src.startsWith('data:image/svg+xml;base64,')).toBe(true);
    expect(m.el.querySelector('script')).toBeNull();
    expect(m.el.querySelector('[data-testid="pair-link"]')?.textContent).toBe('https://box.tail0.ts.net:47821/pair#ab');
    expect(m.el.textContent).toContain('Valid for 2:05');
    devices = [{ id: 'd1', name: 'Phone', paired_at: 't0', last_seen: 't1' }];
    await act(async () => vi.advanceTimersByTime(2000));
    await flush();
    expect(m.el.textContent).toContain('Valid for 2:03');
    expect(m.el.querySelectorAll('[data-testid="device-row"]')).toHaveLength(1);
    const polls = fake.callsOf('remote_status').length;
    await click(button(m.el, 'Cancel'));
    expect(fake.callsOf('remote_pair_cancel')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(6000));
    expect(fake.callsOf('remote_status')).toHaveLength(polls);
    await click(m.el.querySelector('[data-testid="device-revoke"]'));
    await click(m.el.querySelector('.modal button.danger'));
    expect(fake.callsOf('remote_revoke')).toEqual([{ id: 'd1' }]);
    expect(m.el.querySelectorAll('[data-testid="device-row"]')).toHaveLength(0);
  });

  it('shows a failed start verbatim', async () => {
    const { RemoteSettings } = await import('./RemoteSettings');
    const fake = fakeBridge();
    fake.on('remote_status', { enabled: false, status: { state: 'off' }, devices: [] });
    fake.on('remote_set_enabled', { enabled: true, status: { state: 'error', message: "Tailscale isn't installed on this computer. Install it." }, devices: [] });
    m = await mount(<RemoteSettings />);
    await click(m.el.querySelector('[data-testid="remote-switch"]'));
    expect(fake.callsOf('remote_set_enabled')).toEqual([{ enabled: true }]);
    expect(m.el.querySelector('[data-testid="remote-status"]')?.textContent).toBe("Tailscale isn't installed on this computer. Install it.");
  });
});

describe('feedback', () => {
  it('folds the report, kept as sent, under its heading', async () => {
    const { FeedbackPage, reportText } = await import('./FeedbackPage');
    const fake = fakeBridge();
    const diagnostics = 'Ollama: connected false\nsetup done true';
    fake.on('feedback_diagnostics', diagnostics);
    let sent: unknown;
    fake.on('feedback_mail', (a) => {
      sent = a.report;
      return { path: '/r.txt' };
    });
    m = await mount(<FeedbackPage />);
    const folded = m.el.querySelector<HTMLDetailsElement>('[data-testid="feedback-report"]')!;
    expect(folded.open).toBe(false);
    expect(folded.querySelector('summary')?.textContent).toBe('Report sent with your message');
    expect(folded.querySelector('pre')?.textContent).toBe(reportText('', '', diagnostics));
    await click(button(m.el, 'Mail'));
    expect(sent).toBe(reportText('', '', diagnostics));
  });
});

describe('agent settings', () => {
  it('edits presets and stores the list, the default and the defaults', async () => {
    const { AgentSettings, BUILTIN_PRESETS, parseSel } = await import('./AgentSettings');
    const fake = fakeBridge();
    fake.on('get_setting', null);
    fake.on('set_setting', null);
    m = await mount(<AgentSettings />);
    expect(m.el.querySelectorAll('[data-testid="preset-row"]')).toHaveLength(BUILTIN_PRESETS.length);
    // Agents, access levels and switches are named in words, never by their ids.
    expect(m.el.textContent).not.toMatch(/vessric|codex|read_only|claude_setup|\bmcp\b/);
    const row = m.el.querySelector('[data-testid="preset-row"]')!;
    expect(row.querySelector<HTMLSelectElement>('select[aria-label="Agent"]')!.selectedOptions[0].textContent).toBe('Claude Code');
    expect(row.textContent).toContain('Use my own Claude Code setup');
    await click(button(m.el, 'Save defaults'));
    expect(fake.callsOf('set_setting')[0]).toEqual({ key: 'agent_defaults', value: { access: 'ask', max_steps: 25 } });
    await click(m.el.querySelectorAll('input[name="preferred"]')[1]);
    expect(fake.callsOf('set_setting')[1]).toEqual({ key: 'agent_preset_default', value: 'builtin-local' });
    await click(button(m.el, 'Save presets'));
    const stored = fake.callsOf('set_setting')[2];
    expect(stored.key).toBe('agent_presets');
    expect((stored.value as { id: string }[]).map((p) => p.id)).toEqual(BUILTIN_PRESETS.map((p) => p.id));
    expect(parseSel(' a, b ,')).toEqual(['a', 'b']);
    expect(parseSel('off')).toBe('off');
  });
});

describe('visualizer', () => {
  it('reads frames, stops its session on leaving and names a refusal by kind', async () => {
    const { readFrame, logX, FRAME_BYTES, VisualizerPage } = await import('./VisualizerPage');
    const buffer = new ArrayBuffer(FRAME_BYTES);
    const view = new DataView(buffer);
    view.setFloat32(0, 48000, true);
    view.setFloat32(4 + 4 * 2047, 0.5, true);
    view.setFloat32(8196 + 4 * 64, 1, true);
    const f = readFrame(buffer)!;
    expect(f.rate).toBe(48000);
    expect(f.samples[2047]).toBe(0.5);
    expect(f.magnitudes[64]).toBe(1);
    expect(readFrame(new ArrayBuffer(10))).toBeNull();
    expect(logX(20, 48000, 1000)).toBe(0);
    expect(logX(24000, 48000, 1000)).toBeCloseTo(1000);

    const fake = fakeBridge();
    fake.on('sysaudio_start', () => {
      throw { kind: 'unavailable', message: 'No audio server.' };
    });
    fake.on('sysaudio_stop', null);
    m = await mount(<VisualizerPage />);
    const alert = m.el.querySelector('[role="alert"]');
    expect(alert?.getAttribute('data-kind')).toBe('unavailable');
    expect(alert?.textContent).toBe('Not available: No audio server.');
    const session = fake.callsOf('sysaudio_start')[0].sessionId;
    m.unmount();
    m = undefined;
    await flush();
    expect(fake.callsOf('sysaudio_stop')).toEqual([{ sessionId: session }]);
  });
});

// Stands in for Web Audio: nodes record their wiring, the analyser hands out
// a 1500 Hz sine at 48 kHz.
class FakeAudio {
  static made: FakeAudio[] = [];
  sampleRate = 48000;
  state = 'running';
  closed = false;
  destination = { name: 'out' };
  wired: string[] = [];
  started = 0;
  stopped = 0;
  decoded: number[] = [];
  static refuseDecode = false;
  constructor() {
    FakeAudio.made.push(this);
  }
  createAnalyser() {
    const audio = this;
    return {
      fftSize: 0,
      smoothingTimeConstant: 1,
      connect: (to: { name?: string }) => audio.wired.push(`analyser>${to.name ?? '?'}`),
      disconnect: () => audio.wired.push('analyser off'),
      getFloatTimeDomainData(out: Float32Array) {
        for (let i = 0; i < out.length; i++) out[i] = Math.sin((2 * Math.PI * 1500 * i) / 48000);
      },
    };
  }
  createBufferSource() {
    const audio = this;
    return {
      buffer: null as unknown,
      onended: null as unknown,
      connect: () => audio.wired.push('file>analyser'),
      disconnect: () => {},
      start: () => audio.started++,
      stop: () => audio.stopped++,
    };
  }
  createMediaStreamSource() {
    return { connect: () => this.wired.push('mic>analyser'), disconnect: () => this.wired.push('mic off') };
  }
  async decodeAudioData(data: ArrayBuffer) {
    if (FakeAudio.refuseDecode) throw new Error('unknown format');
    this.decoded.push(data.byteLength);
    return {};
  }
  async resume() {}
  async close() {
    this.closed = true;
    this.state = 'closed';
  }
}

describe('visualizer sources', () => {
  afterEach(() => {
    FakeAudio.made = [];
    FakeAudio.refuseDecode = false;
    vi.unstubAllGlobals();
  });

  it('computes the core\'s spectrum: a sine on bin 64 reads its amplitude there', async () => {
    const { spectrum } = await import('./spectrum');
    const samples = new Float32Array(2048);
    for (let i = 0; i < 2048; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * 1500 * i) / 48000);
    const m = spectrum(samples);
    expect(m[64]).toBeCloseTo(0.5, 2);
    expect(m[63]).toBeCloseTo(0.5 * 0.595, 2);
    expect(m[62]).toBeCloseTo(0.5 * 0.095, 2);
    expect(Math.max(...m.slice(70))).toBeLessThan(1e-3);
    expect(Math.max(...spectrum(new Float32Array(2048)))).toBe(0);
  });

  it('File stops the system capture, plays and analyses the chosen file, and closes on leaving', async () => {
    const { VisualizerPage, hzAt, logX } = await import('./VisualizerPage');
    expect(hzAt(logX(1500, 48000, 1024), 48000, 1024)).toBeCloseTo(1500);
    vi.stubGlobal('AudioContext', FakeAudio);
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const fake = fakeBridge();
    fake.on('sysaudio_start', { rate: 48000, os: 'linux' });
    fake.on('sysaudio_stop', null);
    m = await mount(<VisualizerPage />);
    const session = fake.callsOf('sysaudio_start')[0].sessionId;
    const input = m.el.querySelector('[data-testid="visualizer-file"]') as HTMLInputElement;
    const file = new File([new Uint8Array(44)], 'tone.wav', { type: 'audio/wav' });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    await flush();
    expect(fake.callsOf('sysaudio_stop')).toEqual([{ sessionId: session }]);
    const audio = FakeAudio.made[0];
    expect(audio.decoded).toEqual([44]);
    expect(audio.wired).toEqual(['analyser>out', 'file>analyser']);
    expect(audio.started).toBe(1);
    expect(m.el.querySelector('[data-testid="visualizer-status"]')?.textContent).toBe('tone.wav at 48000 Hz');
    expect(frames.length).toBeGreaterThan(0);

    m.unmount();
    m = undefined;
    expect(audio.stopped).toBe(1);
    expect(audio.closed).toBe(true);
    expect(fake.callsOf('sysaudio_start')).toHaveLength(1);
  });

  it('Microphone analyses the microphone without playing it; a refusal and a file that is no audio are named', async () => {
    const { VisualizerPage } = await import('./VisualizerPage');
    vi.stubGlobal('AudioContext', FakeAudio);
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const stoppedTracks: string[] = [];
    let refuse = true;
    const getUserMedia = vi.fn(async () => {
      if (refuse) throw Object.assign(new Error('Denied.'), { name: 'NotAllowedError' });
      return { getTracks: () => [{ stop: () => stoppedTracks.push('mic') }] };
    });
    Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
    const fake = fakeBridge();
    fake.on('sysaudio_start', () => {
      throw { kind: 'unavailable', message: 'No sound server.' };
    });
    fake.on('sysaudio_stop', null);
    m = await mount(<VisualizerPage />);
    await click(button(m.el, 'Microphone'));
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true, video: false });
    const alert = m.el.querySelector('[role="alert"]');
    expect(alert?.getAttribute('data-kind')).toBe('permission');
    expect(alert?.textContent).toBe('Not allowed: The microphone is not allowed here: Denied.');

    refuse = false;
    await click(button(m.el, 'System audio'));
    await click(button(m.el, 'Microphone'));
    const audio = FakeAudio.made[FakeAudio.made.length - 1];
    expect(audio.wired).toEqual(['analyser off', 'mic>analyser']);
    expect(m.el.querySelector('[data-testid="visualizer-status"]')?.textContent).toBe('Microphone at 48000 Hz');

    const input = m.el.querySelector('[data-testid="visualizer-file"]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File(['x'], 'notes.txt')], configurable: true });
    const before = FakeAudio.made.length;
    FakeAudio.refuseDecode = true;
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    await flush();
    // One context for the page, kept while it shows.
    expect(stoppedTracks).toEqual(['mic']);
    expect(audio.wired.slice(2)).toEqual(['mic off', 'analyser off', 'analyser>out']);
    expect(audio.closed).toBe(false);
    expect(FakeAudio.made.length).toBe(before);
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('This file could not be read as audio: unknown format');
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });
});

describe('setup picks', () => {
  it('pulls a pick through pull_model and asks for the status again', async () => {
    const fake = fakeBridge();
    const base = {
      os: 'linux', installed: true, install_path: '/usr/local/bin/ollama', running: true, version: '0.9.0', endpoint: 'http://127.0.0.1:11434',
      model_count: 0, ram_gb: 8, picks: [{ id: 'qwen3.5:4b', size: '3.3 GB', why: 'light' }], cloud_configured: false,
      setup_done: false, can_auto_install: false, install_command: 'curl -fsSL https://x/install.sh | sh', download_page: 'https://x/download',
    };
    fake.on('setup_status', base);
    const pulling = deferred();
    let channel: unknown;
    fake.on('pull_model', (a) => {
      channel = a.onProgress;
      return pulling.promise;
    });
    m = await mount(<SetupSheet />);
    await click(button(m.el, 'Pull'));
    expect(fake.callsOf('pull_model')[0].name).toBe('qwen3.5:4b');
    await act(async () => fake.send(channel, { type: 'progress', status: 'pulling', completed: 1, total: 4 }));
    expect((m.el.querySelector('[data-testid="setup-pick"] progress') as HTMLProgressElement).value).toBe(25);
    await act(async () => {
      fake.send(channel, { type: 'done' });
      pulling.resolve(null);
    });
    await flush();
    expect(m.el.querySelector('[data-testid="setup-pick"]')?.textContent).toContain('pulled');
    expect(fake.callsOf('setup_status')).toHaveLength(2);
  });
});
