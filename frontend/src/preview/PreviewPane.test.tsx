import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { button, click, fakeBridge, flush, mount, type Mounted } from '../test/harness';
import { DEV_POLL_MS, PreviewPane, SIGNATURE_POLL_MS } from './PreviewPane';
import type { DevStatus, PreviewInfo } from './types';

let m: Mounted | undefined;
let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});
afterEach(() => {
  m?.unmount();
  m = undefined;
  vi.useRealTimers();
});

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
}

async function setHidden(value: boolean) {
  hidden = value;
  await act(async () => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await flush();
}

const page: PreviewInfo = { entry: 'index.html', url: 'http://127.0.0.1:4100/t/index.html', signature: 'aaaa-1', dev_script: null };

describe('preview pane', () => {
  it('frames the page in a sandbox and reloads it when the signature changes, polling only while shown', async () => {
    const fake = fakeBridge();
    let signature = 'aaaa-1';
    fake.on('preview_open', () => ({ ...page, signature }));
    fake.on('preview_stop', null);
    m = await mount(<PreviewPane projectPath="/p" onClose={() => {}} />);
    const frame = () => m!.el.querySelector('iframe')!;
    expect(frame().getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-same-origin');
    expect(frame().getAttribute('src')).toBe(page.url);
    const first = frame();

    await advance(SIGNATURE_POLL_MS);
    expect(fake.callsOf('preview_open')).toHaveLength(2);
    expect(frame()).toBe(first);

    signature = 'bbbb-2';
    await advance(SIGNATURE_POLL_MS);
    expect(frame()).not.toBe(first);

    await setHidden(true);
    await advance(SIGNATURE_POLL_MS * 3);
    expect(fake.callsOf('preview_open')).toHaveLength(3);
    await setHidden(false);
    await advance(SIGNATURE_POLL_MS);
    expect(fake.callsOf('preview_open')).toHaveLength(4);

    m.unmount();
    m = undefined;
    expect(fake.callsOf('preview_stop')).toEqual([{ projectPath: '/p' }]);
    await advance(SIGNATURE_POLL_MS * 3);
    expect(fake.callsOf('preview_open')).toHaveLength(4);
  });

  it('says there is no page yet', async () => {
    const fake = fakeBridge();
    fake.on('preview_open', { ...page, entry: null, url: null });
    fake.on('preview_stop', null);
    let closed = 0;
    m = await mount(<PreviewPane projectPath="/p q" onClose={() => closed++} />);
    expect(m.el.querySelector('[data-testid="preview-no-page"] p')?.textContent).toBe(
      'No page yet: this project has no index.html and no dev script in package.json.',
    );
    expect(m.el.querySelector('iframe')).toBeNull();
    await click(button(m.el, 'Ask an agent to make one'));
    expect(closed).toBe(1);
    expect(window.location.pathname).toBe('/agents/new');
    expect(new URLSearchParams(window.location.search).get('project')).toBe('/p q');
  });

  it('starts the reviewed dev server with the shown hash and follows its log by cursor', async () => {
    const fake = fakeBridge();
    fake.on('preview_open', { ...page, dev_script: 'dev' });
    fake.on('preview_stop', null);
    fake.on('preview_dev_plan', {
      script: 'dev',
      command: 'npm run dev',
      lines: ['npm run dev', 'dev: vite'],
      npmrc: ['registry=https://example.invalid/'],
      warnings: ['A warning.'],
      hash: 'f'.repeat(64),
    });
    const status = (patch: Partial<DevStatus>): DevStatus => ({
      running: true,
      command: 'npm run dev',
      url: null,
      lines: [],
      next: 0,
      exit_code: null,
      exited: false,
      ...patch,
    });
    fake.on('preview_dev_start', status({ lines: ['> vite'], next: 1 }));
    m = await mount(<PreviewPane projectPath="/p" onClose={() => {}} />);
    await click(button(m.el, 'Run dev server'));
    expect(m.el.textContent).toContain('npm run dev');
    expect(m.el.textContent).toContain('registry=https://example.invalid/');
    expect(m.el.textContent).toContain('A warning.');
    await click(button(m.el, 'Start'));
    expect(fake.callsOf('preview_dev_start')).toEqual([{ projectPath: '/p', shownHash: 'f'.repeat(64) }]);

    const answers = [
      status({ lines: ['Local: http://localhost:5173/'], next: 2, url: 'http://localhost:5173/' }),
      status({ lines: [], next: 2, url: 'http://localhost:5173/' }),
    ];
    fake.on('preview_dev_status', () => answers.shift() ?? status({ running: false, exited: true, lines: ['[stopped]'], next: 3 }));
    const firstLine = m.el.querySelector('.dev-console div');
    await advance(DEV_POLL_MS);
    await advance(DEV_POLL_MS);
    expect(fake.callsOf('preview_dev_status').map((a) => a.since)).toEqual([1, 2]);
    // Lines already shown stay as they are; only new ones are added.
    expect(m.el.querySelector('.dev-console div')).toBe(firstLine);
    expect(m.el.querySelector('iframe')!.getAttribute('src')).toBe('http://localhost:5173/');
    expect(m.el.querySelector('.dev-console')!.textContent).toBe('> viteLocal: http://localhost:5173/');

    fake.on('preview_dev_stop', null);
    await click(button(m.el, 'Stop'));
    expect(m.el.querySelector('.dev-console')!.textContent).toContain('[stopped]');
    expect(m.el.textContent).toContain('ended');
    const polls = fake.callsOf('preview_dev_status').length;
    await advance(DEV_POLL_MS * 3);
    expect(fake.callsOf('preview_dev_status')).toHaveLength(polls);
    expect(m.el.querySelector('iframe')!.getAttribute('src')).toBe(page.url);

    // Another start shows its own log only.
    fake.on('preview_dev_start', status({ lines: ['> again'], next: 1 }));
    await click(button(m.el, 'Run dev server'));
    await click(button(m.el, 'Start'));
    expect(m.el.querySelector('.dev-console')!.textContent).toBe('> again');
  });

  it('takes screenshots of a run, with the dev address while it runs, or says why not', async () => {
    const fake = fakeBridge();
    fake.on('preview_open', page);
    fake.on('preview_stop', null);
    fake.on('preview_has_chrome', true);
    fake.on('preview_latest_screenshot', null);
    fake.on('preview_screenshot', { path: '/d/1.png', data_url: 'data:image/png;base64,AAAA', taken_at: 1, console: ['hello'] });
    m = await mount(<PreviewPane projectPath="/p" runId="run-1" onClose={() => {}} />);
    await click(button(m.el, 'Screenshot'));
    expect(fake.callsOf('preview_screenshot')).toEqual([{ runId: 'run-1' }]);
    expect(m.el.querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(m.el.textContent).toContain('hello');
    m.unmount();

    fake.on('preview_has_chrome', false);
    m = await mount(<PreviewPane projectPath="/p" runId="run-1" onClose={() => {}} />);
    expect(button(m.el, 'Screenshot')!.disabled).toBe(true);
    expect(m.el.textContent).toContain('No Chromium was found');
  });
});
