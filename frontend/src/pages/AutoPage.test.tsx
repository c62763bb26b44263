import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { navigate } from '../router';
import { NoAutoPick } from '../ui/ModelPicker';
import { click, fakeBridge, flush, mount, type Mounted } from '../test/harness';
import { AutoPage } from './AutoPage';
import { MODE_LABELS, readMode, readTaskSetting, writeCfg, writeTaskSetting } from './autoSettings';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

describe('automatic choice settings', () => {
  it.each([
    [{ chat: '  model:qwen3:8b  ' }, 'chat', { kind: 'pin', model: 'qwen3:8b' }],
    [{ chat: 'model:' }, 'chat', { kind: 'global' }],
    [{ chat: 'Best' }, 'chat', { kind: 'global' }],
    [{ chat: '' }, 'chat', { kind: 'global' }],
    [{ agent: 'manual' }, 'agent', { kind: 'mode', mode: 'manual' }],
    [{ draft: 3 }, 'draft', { kind: 'global' }],
    [['economy'], 'chat', { kind: 'global' }],
  ] as const)('%j for %s reads as %j', (value, task, expected) => {
    expect(readTaskSetting(value, task)).toEqual(expected);
  });

  it('writes one kind or one field and keeps the rest', () => {
    expect(writeTaskSetting({ chat: 'free', x: 1 }, 'agent', { kind: 'pin', model: ' oa::gpt-x ' })).toEqual({ chat: 'free', x: 1, agent: 'model:oa::gpt-x' });
    expect(writeTaskSetting({ chat: 'free' }, 'chat', { kind: 'global' })).toEqual({});
    const cfg = writeCfg({ free: { prefer: ['a'] }, best: { evals_first: false } }, 'free', 'allow_logging', false);
    expect(cfg).toEqual({ free: { prefer: ['a'], allow_logging: false }, best: { evals_first: false } });
    expect(writeCfg(cfg, 'free', 'prefer', undefined)).toEqual({ free: { allow_logging: false }, best: { evals_first: false } });
    expect([readMode(' economy '), readMode('Best'), readMode(null)]).toEqual(['economy', 'manual', 'manual']);
  });
});

describe('automatic choice page', () => {
  it('previews the pick per task and refreshes it after a change', async () => {
    const fake = fakeBridge();
    const settings: Record<string, unknown> = { ziruvevir_mode: 'local' };
    fake.on('get_setting', (a) => settings[a.key as string] ?? null);
    fake.on('set_setting', (a) => ((settings[a.key as string] = a.value), null));
    fake.on('list_all_models', []);
    fake.on('ziruvevir_pick', (a) => {
      if (a.task === 'draft') throw 'Unknown autopilot task "draft" (chat, agent or draft).';
      if (settings.ziruvevir_mode === 'free' && a.task === 'chat') return null;
      return { model: 'qwen3:8b', reason: `Lab grade A, 42 tok/s, local (${String(settings.ziruvevir_mode)})`, source: 'lab' };
    });
    m = await mount(<AutoPage />);
    const preview = () => m!.el.querySelector('[aria-label="Preview"]')!.textContent!;
    expect(preview()).toContain('Lab grade A, 42 tok/s, local (local)');
    expect(preview()).toContain('Unknown autopilot task "draft" (chat, agent or draft).');
    const select = m.el.querySelector('select') as HTMLSelectElement;
    await act(async () => {
      select.value = 'free';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect(fake.callsOf('set_setting')).toEqual([{ key: 'ziruvevir_mode', value: 'free' }]);
    expect(preview()).toContain('No model qualifies.');
    expect(preview()).toContain('(free)');
    // The tuning tabs follow the chosen mode.
    expect(m.el.querySelector('[role=tab][aria-selected=true]')?.textContent).toBe(MODE_LABELS.free);
  });

  it('says so when a pin names a model that is not in the list', async () => {
    const fake = fakeBridge();
    fake.on('get_setting', (a) => (a.key === 'ziruvevir_task_modes' ? { chat: 'model:no-such-model', agent: 'model:qwen3:8b' } : null));
    fake.on('list_all_models', [{ id: 'qwen3:8b', label: 'qwen3:8b', source: 'local' }]);
    fake.on('ziruvevir_pick', null);
    m = await mount(<AutoPage />);
    const warnings = [...m.el.querySelectorAll('[data-testid=pin-warning]')].map((w) => w.textContent);
    expect(warnings).toEqual(['No model named "no-such-model" is in the model list.']);
  });

  it('shows why a row has no pick, and the pickers\' hint reaches the Default model field', async () => {
    const fake = fakeBridge();
    const settings: Record<string, unknown> = { default_model: 'p::a' };
    fake.on('get_setting', (a) => settings[a.key as string] ?? null);
    fake.on('set_setting', (a) => ((settings[a.key as string] = a.value), null));
    fake.on('list_all_models', [
      { id: 'p::a', label: 'a', source: 'cloud', provider_id: 'p', output_text: true },
      { id: 'p::b', label: 'b', source: 'cloud', provider_id: 'p', output_text: true },
    ]);
    const why = 'No model qualifies for chat: p::a has no price set. Set a price in Settings > Usage, or pin a model for chat.';
    fake.on('ziruvevir_pick', (a) => (a.task === 'chat' && a.explain === true ? { model: null, why } : { model: 'p::a', reason: 'cloud', source: 'lab' }));

    navigate('/chat');
    const hint = await mount(<NoAutoPick task="agent" />);
    await click(hint.el.querySelector('a'));
    hint.unmount();
    m = await mount(<AutoPage />);
    const field = m.el.querySelector('[data-testid=auto-default-model]') as HTMLSelectElement;
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe('p::a');

    const row = m.el.querySelector('[data-testid=why-chat]');
    expect(row?.textContent).toBe(why);
    expect(row?.querySelector('a')?.getAttribute('href')).toBe('/usage');
    expect(m.el.querySelector('[data-testid=why-agent]')).toBeNull();

    await act(async () => {
      field.value = 'p::b';
      field.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect(fake.callsOf('set_setting')).toEqual([{ key: 'default_model', value: 'p::b' }]);
    await act(async () => navigate('/'));
  });
});
