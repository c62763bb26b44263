import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, deferred, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { SERVER_RECHECK_MS } from '../ui/recheck';
import { ModelsPage } from './ModelsPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  vi.useRealTimers();
});

function setup() {
  const fake = fakeBridge();
  fake.on('ollama_status', { connected: true, version: '0.9.1', endpoint: 'http://127.0.0.1:11434', error: null });
  fake.on('list_models', [
    { name: 'qwen3:8b', size: 5_200_000_000, modified_at: '', family: 'qwen3', parameter_size: '8.2B', quantization: 'Q4_K_M' },
  ]);
  fake.on('model_details', (a) => ({ name: a.name, capabilities: ['completion', 'tools'], context_length: 40960, license: 'Apache 2.0' }));
  return fake;
}

describe('Local models page', () => {
  it('shows status, installed models and details', async () => {
    setup();
    m = await mount(<ModelsPage />);
    expect(m.el.textContent).toContain('Connected, version 0.9.1');
    expect(m.el.textContent).toContain('http://127.0.0.1:11434');
    await click(button(m.el, 'qwen3:8b'));
    expect(m.el.textContent).toContain('completion, tools');
    expect(m.el.textContent).toContain('40960');
  });

  it('shows a live progress bar and "Download cancelled." after Cancel', async () => {
    const fake = setup();
    const gate = deferred<void>();
    fake.on('pull_model', async (a) => {
      fake.send(a.onProgress, { type: 'progress', status: 'downloading', completed: 30, total: 120 });
      await gate.promise;
      fake.send(a.onProgress, { type: 'error', message: 'Download cancelled.' });
      return null;
    });
    fake.on('cancel_pull', () => (gate.resolve(), null));
    m = await mount(<ModelsPage />);
    await type(m.el.querySelector('input[aria-label="Model name"]'), 'llama3.2:3b');
    await click(button(m.el, 'Download'));
    const bar = m.el.querySelector('progress') as HTMLProgressElement;
    expect(bar.value).toBe(25);
    expect(m.el.textContent).toContain('downloading');
    await click(button(m.el, 'Cancel'));
    await flush();
    expect(fake.callsOf('cancel_pull')).toEqual([{ name: 'llama3.2:3b' }]);
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Download cancelled.');
    expect(button(m.el, 'Cancel')).toBeUndefined();
  });

  it('lets a finished download go from the list, and a failed one be dismissed', async () => {
    const fake = setup();
    fake.on('pull_model', async (a) => {
      if (a.name === 'bad') fake.send(a.onProgress, { type: 'error', message: 'Ollama: pull model manifest: file does not exist' });
      else fake.send(a.onProgress, { type: 'done' });
      return null;
    });
    vi.useFakeTimers();
    try {
      m = await mount(<ModelsPage />);
      for (const name of ['llama3.2:3b', 'bad']) {
        await type(m.el.querySelector('input[aria-label="Model name"]'), name);
        await click(button(m.el, 'Download'));
      }
      expect(m.el.querySelectorAll('.pull')).toHaveLength(2);
      await act(async () => vi.advanceTimersByTime(3000));
      expect([...m.el.querySelectorAll('.pull strong')].map((e) => e.textContent)).toEqual(['bad']);
      await click(button(m.el, 'Dismiss'));
      expect(m.el.querySelectorAll('.pull')).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('deletes only after confirmation and shows a refusal verbatim', async () => {
    const fake = setup();
    const refusal = 'Ollama: model "qwen3:8b" not found (HTTP 404 Not Found)';
    fake.on('delete_model', () => {
      throw refusal;
    });
    m = await mount(<ModelsPage />);
    await click(m.el.querySelector('button[aria-label="Delete qwen3:8b"]'));
    expect(m.el.querySelector('[role="alertdialog"]')).not.toBeNull();
    await click(button(m.el.querySelector('[role="alertdialog"]')!, 'Cancel'));
    expect(fake.callsOf('delete_model')).toHaveLength(0);
    await click(m.el.querySelector('button[aria-label="Delete qwen3:8b"]'));
    await click(button(m.el.querySelector('[role="alertdialog"]')!, 'Delete'));
    expect(fake.callsOf('delete_model')).toEqual([{ name: 'qwen3:8b' }]);
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe(refusal);
  });
});

describe('Local models page with the server down', () => {
  it('says so once', async () => {
    const down = 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?';
    const fake = fakeBridge();
    fake.on('ollama_status', { connected: false, version: null, endpoint: 'http://127.0.0.1:11434', error: down });
    fake.on('list_models', () => {
      throw down;
    });
    m = await mount(<ModelsPage />);
    expect([...m.el.querySelectorAll('[role=alert]')].map((e) => e.textContent)).toEqual([down]);
  });

  it('clears the line once the server answers', async () => {
    vi.useFakeTimers();
    const down = 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?';
    const fake = fakeBridge();
    let up = false;
    fake.on('ollama_status', () => (up ? { connected: true, version: '1', endpoint: 'http://127.0.0.1:11434', error: null } : { connected: false, version: null, endpoint: 'http://127.0.0.1:11434', error: down }));
    fake.on('list_models', () => {
      if (!up) throw down;
      return [];
    });
    m = await mount(<ModelsPage />);
    expect(m.el.querySelectorAll('[role=alert]')).toHaveLength(1);
    up = true;
    await act(async () => vi.advanceTimersByTime(SERVER_RECHECK_MS));
    await flush();
    expect(m.el.querySelectorAll('[role=alert]')).toHaveLength(0);
    expect(fake.callsOf('list_models')).toHaveLength(2);
  });
});
