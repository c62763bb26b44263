import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, fakeChats, flush, mount, type, type Mounted } from '../test/harness';
import { QuickPage } from './QuickPage';
import { settingValues } from './SettingsPage';
import { loadMarkdown } from '../markdown/lazy';

// The renderer as the window holds it once idle after the first paint.
beforeAll(() => loadMarkdown());

let m: Mounted | undefined;
afterEach(() => m?.unmount());

describe('quick ask', () => {
  it('streams an answer, saves it as a chat and continues it in the main window', async () => {
    const fake = fakeBridge();
    fake.on('ziruvevir_pick', { model: 'llama3.2:3b', reason: 'first installed quick model', source: 'setting' });
    fake.on('get_setting', null);
    fakeChats(fake);
    fake.on('platform_open_main', null);
    fake.on('platform_hide_quick', null);
    fake.on('chat_send', (a) => {
      fake.send(a.onEvent, { type: 'token', text: 'Paris.' });
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 5 } });
      return null;
    });
    m = await mount(<QuickPage />);
    const ask = m.el.querySelector('textarea')!;
    await type(ask, 'Capital of France?');
    await act(async () => ask.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(m.el.querySelector('.quick-answer')?.textContent).toContain('Paris.');
    const saved = fake.callsOf('save_chat')[0].chat as { id: string; title: string };
    expect(saved.title).toBe('Capital of France?');
    await click(button(m.el, 'Continue in the main window'));
    expect(fake.callsOf('platform_open_main')).toEqual([{ path: `/chat?id=${saved.id}` }]);
    await act(async () => ask.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(fake.callsOf('platform_hide_quick')).toHaveLength(1);
  });
});

describe('settings values', () => {
  it.each([
    [{ temperature: '0.7', num_ctx: '8192' }, { temperature: 0.7, num_ctx: 8192 }],
    [{ temperature: '', num_ctx: '' }, { temperature: null, num_ctx: null }],
    [{ temperature: 'warm', num_ctx: '' }, 'Temperature must be a number.'],
    [{ temperature: '', num_ctx: '8192.5' }, 'Context size must be a whole number of tokens.'],
    [{ temperature: '', num_ctx: '-1' }, 'Context size must be a whole number of tokens.'],
  ])('%j', (fields, expected) => {
    const r = settingValues({ endpoint: '', default_model: ' ', system_prompt: '', ...fields });
    if (typeof expected === 'string') expect(r).toEqual({ error: expected });
    else expect(r).toEqual({ values: { endpoint: null, default_model: null, system_prompt: null, ...expected } });
  });
});
