import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { fakeBridge, flush, mount, type Mounted } from './test/harness';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

function setup() {
  const fake = fakeBridge();
  fake.on('list_projects', []);
  fake.on('list_activity', []);
  fake.on('list_chats', []);
  fake.on('list_all_models', []);
  fake.on('ziruvevir_pick', null);
  fake.on('get_setting', null);
  return fake;
}

describe('application frame', () => {
  it('moves to the page named by "platform://navigate" and by Alt+digit', async () => {
    window.history.replaceState(null, '', '/');
    const fake = setup();
    m = await mount(<App />);
    expect(m.el.querySelector('[aria-current="page"]')?.textContent).toBe('Chat');
    await act(async () => fake.emitEvent('platform://navigate', '/projects'));
    await flush();
    expect(window.location.pathname).toBe('/projects');
    expect(m.el.querySelector('h1')?.textContent).toBe('Projects');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: '6', altKey: true })));
    await flush();
    expect(m.el.querySelector('h1')?.textContent).toBe('Activity');
    await act(async () => fake.emitEvent('platform://navigate', '/agents?id=r1'));
    await flush();
    expect(m.el.querySelector('h1')?.textContent).toBe('Not available');
  });

  it('shows only the small ask page at /quick', async () => {
    window.history.replaceState(null, '', '/quick');
    setup();
    m = await mount(<App />);
    expect(m.el.querySelector('nav')).toBeNull();
    expect(m.el.querySelector('textarea[aria-label="Ask"]')).not.toBeNull();
  });
});
