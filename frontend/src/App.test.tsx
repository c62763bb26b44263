import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { App, NAV, PAGES } from './App';
import { fakeBridge, flush, mount, until, type Mounted } from './test/harness';

let m: Mounted | undefined;
const zero = { input: 0, output: 0, tokens: 0, calls: 0, cost: 0, unpriced: 0, api_equivalent: 0, estimated: 0, estimate_note: '', label: '$0 · 0 tok' };
afterEach(() => m?.unmount());

function setup() {
  const fake = fakeBridge();
  fake.on('list_projects', []);
  fake.on('list_activity', []);
  fake.on('list_chats', []);
  fake.on('list_all_models', []);
  fake.on('ziruvevir_pick', null);
  fake.on('get_setting', null);
  fake.on('library_list_collections', []);
  fake.on('library_status', { ollama_connected: false, error: 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?', embed_model: 'embeddinggemma:300m', embed_installed: false, embedders: [], other_models: [], default_model: 'embeddinggemma:300m' });
  return fake;
}

describe('application frame', () => {
  it('moves to the page named by "platform://navigate" and by Alt+digit', async () => {
    window.history.replaceState(null, '', '/');
    const fake = setup();
    m = await mount(<App />);
    expect(m.el.querySelector('[aria-current="page"]')?.textContent).toBe('Chat');
    await act(async () => fake.emitEvent('platform://navigate', '/projects'));
    // Pages other than Chat load on first use; the move waits for them.
    await until(() => window.location.pathname === '/projects');
    expect(m.el.querySelector('h1')?.textContent).toBe('Projects');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: '2', altKey: true })));
    await until(() => window.location.pathname === '/agents');
    await act(async () => fake.emitEvent('platform://navigate', '/agents?id=r1'));
    await until(() => m!.el.querySelector('h1')?.textContent === 'Run');
    await act(async () => fake.emitEvent('platform://navigate', '/nowhere'));
    await until(() => m!.el.querySelector('h1')?.textContent === 'Not available');
  });

  it('lists each page once under named groups, Agents among the first five', async () => {
    window.history.replaceState(null, '', '/');
    setup();
    m = await mount(<App />);
    const groups = [...m.el.querySelectorAll('nav .nav-group')];
    expect(groups.map((g) => g.querySelector('h2')?.textContent)).toEqual(NAV.map((g) => g.heading));
    const links = [...m.el.querySelectorAll('nav .nav-group a')].map((a) => a.getAttribute('href'));
    expect(new Set(links).size).toBe(links.length);
    expect(links.indexOf('/agents')).toBeLessThan(5);
    expect(links).toEqual(expect.arrayContaining(['/ship', '/preview']));
    expect(links).not.toContain('/providers');
    expect(links).not.toContain('/usage');
  });

  it('renders every page without errors when the core has nothing yet', async () => {
    const fake = setup();
    fake.on('ollama_status', { connected: false, version: null, endpoint: 'http://127.0.0.1:11434', error: 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?' });
    fake.on('list_models', []);
    fake.on('list_providers', []);
    fake.on('usage_summary', { today: zero, week: zero, models: [], days: [{ day: '2026-12-21', totals: zero }] });
    fake.on('usage_prices', []);
    const errors = vi.spyOn(console, 'error');
    window.history.replaceState(null, '', '/');
    m = await mount(<App />);
    for (const p of PAGES) {
      await act(async () => fake.emitEvent('platform://navigate', p.path));
      await flush();
      await until(() => m!.el.querySelector('main [aria-busy="true"]') === null);
      expect(m.el.querySelector('main')?.textContent).not.toBe('');
    }
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  }, 20_000);

  it('shows only the small ask page at /quick', async () => {
    window.history.replaceState(null, '', '/quick');
    setup();
    m = await mount(<App />);
    expect(m.el.querySelector('nav')).toBeNull();
    expect(m.el.querySelector('textarea[aria-label="Ask"]')).not.toBeNull();
  });
});
