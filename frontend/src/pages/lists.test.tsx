import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ActivityEntry, DayRow, Totals } from '../types';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { ActivityPage, activityText, filterActivity, foldActivity } from './ActivityPage';
import { ProjectsPage } from './ProjectsPage';
import { UsagePage } from './UsagePage';
import { axisText, emptyText, initialMetric } from './DayChart';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

const rows: ActivityEntry[] = Array.from({ length: 5000 }, (_, i) => ({
  id: i + 1,
  at: '2026-12-21T10:00:00.000Z',
  level: ['info', 'warn', 'error'][i % 3],
  source: ['chat', 'models', 'providers', 'tray'][i % 4],
  text: `line ${i + 1}`,
}));

describe('activity', () => {
  it('filters by level, source and text, newest first', () => {
    const got = filterActivity(rows, { level: 'error', source: 'models', text: '' });
    expect(got.every((r) => r.level === 'error' && r.source === 'models')).toBe(true);
    expect(got[0].id).toBeGreaterThan(got[1].id);
    expect(filterActivity(rows, { level: '', source: '', text: 'LINE 4999' }).map((r) => r.id)).toEqual([4999]);
  });

  it.each([
    ['three equal rows', [['chat', 'Cloud chat started'], ['chat', 'Cloud chat started'], ['chat', 'Cloud chat started']], ['Cloud chat started · 3 times']],
    ['equal text from other sources', [['chat', 'x'], ['models', 'x'], ['chat', 'x']], ['x', 'x', 'x']],
    ['equal rows apart', [['chat', 'a'], ['chat', 'b'], ['chat', 'a'], ['chat', 'a']], ['a', 'b', 'a · 2 times']],
    ['one row', [['chat', 'a']], ['a']],
    ['no rows', [], []],
  ])('folds %s', (_name, given, shown) => {
    const entries = given.map(([source, text], i) => ({ id: i + 1, at: `2026-12-21T10:00:0${i}.000Z`, level: 'info', source, text }));
    const folded = foldActivity(entries);
    expect(folded.map(activityText)).toEqual(shown);
    expect(folded.reduce((n, r) => n + r.times, 0)).toBe(entries.length);
  });

  it('folds the newest first after filtering, keeping the newest row', async () => {
    const fake = fakeBridge();
    const started = (id: number, level = 'info') => ({ id, at: `2026-12-21T10:00:0${id}.000Z`, level, source: 'chat', text: 'Cloud chat started' });
    fake.on('list_activity', [started(1), started(2, 'warn'), started(3)]);
    m = await mount(<ActivityPage />);
    const row = () => [...m!.el.querySelectorAll('.activity-row')].map((r) => r.querySelector('.activity-text')?.textContent);
    expect(row()).toEqual(['Cloud chat started · 3 times']);
    expect(m.el.querySelector('[data-testid=activity-count]')?.textContent).toBe('3 of 3');
    expect(foldActivity(filterActivity([started(1), started(2), started(3)], { level: '', source: '', text: '' }))[0].id).toBe(3);
    await act(async () => {
      const level = m!.el.querySelector('select') as HTMLSelectElement;
      level.value = 'info';
      level.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(row()).toEqual(['Cloud chat started · 2 times']);
    expect(m.el.querySelector('[data-testid=activity-count]')?.textContent).toBe('2 of 3');
  });

  it('renders only the rows in view of thousands', async () => {
    const fake = fakeBridge();
    fake.on('list_activity', rows);
    m = await mount(<ActivityPage />);
    expect(fake.callsOf('list_activity')).toEqual([{ limit: 1000 }]);
    const shown = m.el.querySelectorAll('.activity-row').length;
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThan(60);
    expect(m.el.querySelector('.activity-row')?.textContent).toContain('line 5000');
  });
});

describe('projects', () => {
  it('adds a folder chosen in the native dialog and shows refusals verbatim', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    const picks: (string | null)[] = [null, '/home/u/file.txt'];
    fake.on('plugin:dialog|open', () => picks.shift());
    fake.on('add_project', () => {
      throw '"/home/u/file.txt" is not a folder. Choose a project directory.';
    });
    m = await mount(<ProjectsPage />);
    await click(button(m.el, 'Add folder…'));
    expect(fake.callsOf('add_project')).toHaveLength(0);
    await click(button(m.el, 'Add folder…'));
    expect(fake.callsOf('plugin:dialog|open')[0]).toEqual({ options: { directory: true, multiple: false, title: 'Add a project folder' } });
    expect(fake.callsOf('add_project')).toEqual([{ path: '/home/u/file.txt' }]);
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('"/home/u/file.txt" is not a folder. Choose a project directory.');
  });
});

describe('usage', () => {
  const t = (label: string, cost = 0, tokens = 0): Totals => ({
    input: tokens, output: 0, tokens, calls: 1, cost, unpriced: 0, api_equivalent: 0, estimated: 0, estimate_note: '', label,
  });
  const days: DayRow[] = Array.from({ length: 14 }, (_, i) => ({ day: `2026-12-${String(8 + i).padStart(2, '0')}`, totals: t(`day ${i}`, i) }));

  it('shows totals, draws the days, and sets and removes prices', async () => {
    const fake = fakeBridge();
    fake.on('usage_summary', {
      today: t('$1.50 · 12.3k tok', 1.5, 12345),
      week: t('≈$3.00 · 20.0k tok', 3, 20000),
      models: [{ provider: 'oa', model: 'gpt-x', totals: t('$3.00 · 20.0k tok') }],
      days,
    });
    const priced = [{ model: 'gpt-x', price: { input: 2.5, output: 10, set_at: 1 }, list: null, unpriced_calls: 0 }];
    fake.on('usage_prices', []);
    fake.on('get_setting', false);
    fake.on('usage_set_price', (a) => {
      if (a.input === null && a.output === null) return [];
      if (typeof a.input === 'number' && a.input < 0) throw 'Prices must be numbers of zero or more (US dollars per million tokens).';
      return priced;
    });
    fake.on('usage_set_lookup', []);
    m = await mount(<UsagePage />);
    expect(m.el.textContent).toContain('$1.50 · 12.3k tok');
    expect(m.el.textContent).toContain('≈$3.00 · 20.0k tok');
    const bars = [...m.el.querySelectorAll('svg rect')] as SVGRectElement[];
    expect(bars).toHaveLength(14);
    expect(Number(bars[13].getAttribute('height'))).toBeGreaterThan(Number(bars[1].getAttribute('height')));
    expect(Number(bars[0].getAttribute('height'))).toBe(0);
    // Something is priced: the cost view, with its values at the side.
    expect([...m.el.querySelectorAll('[data-testid=chart-tick]')].map((e) => e.textContent)).toEqual(['$13.00', '$6.50', '$0']);

    await type(m.el.querySelector('input[aria-label="Model"]'), 'gpt-x');
    await type(m.el.querySelector('input[aria-label="Input price"]'), '-1');
    await click(button(m.el, 'Set price'));
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Prices must be numbers of zero or more (US dollars per million tokens).');
    await type(m.el.querySelector('input[aria-label="Input price"]'), '2.5');
    await click(button(m.el, 'Set price'));
    expect(fake.callsOf('usage_set_price')[1]).toEqual({ model: 'gpt-x', input: 2.5, output: null });
    expect(m.el.textContent).toContain('$2.50 / $10');
    await click(button(m.el, 'Remove'));
    expect(fake.callsOf('usage_set_price')[2]).toEqual({ model: 'gpt-x', input: null, output: null });

    const lookup = [...m.el.querySelectorAll('input[type="checkbox"]')].find((i) => i.parentElement?.textContent?.includes('OpenRouter')) as HTMLInputElement;
    expect(lookup.checked).toBe(false);
    await click(lookup);
    await flush();
    expect(fake.callsOf('usage_set_lookup')).toEqual([{ enabled: true }]);
  });
});

describe('usage chart', () => {
  const t = (cost: number, tokens: number, unpriced: number): Totals => ({
    input: tokens, output: 0, tokens, calls: 1, cost, unpriced, api_equivalent: 0, estimated: 0, estimate_note: '', label: '',
  });
  const day = (cost: number, tokens: number, unpriced = 0): DayRow => ({ day: '2026-12-21', totals: t(cost, tokens, unpriced) });

  it.each([
    [[day(0, 500, 2)], 'tokens', null, 'Nothing is priced in these days'],
    [[day(0, 0)], 'tokens', 'No model calls in these days.', 'No cost in these days.'],
    [[day(0.00002, 10)], 'cost', null, null],
  ] as const)('%j', (days, metric, tokensEmpty, costEmpty) => {
    expect(initialMetric(days)).toBe(metric);
    expect(emptyText(days, 'tokens')).toBe(tokensEmpty);
    if (costEmpty === null) expect(emptyText(days, 'cost')).toBeNull();
    else expect(emptyText(days, 'cost')).toContain(costEmpty);
  });

  it.each([
    [0.00002, 'cost', '<$0.0001'],
    [0.004, 'cost', '$0.0040'],
    [1500, 'tokens', '1.5k'],
    [2_000_000, 'tokens', '2M'],
  ] as const)('%d %s reads %s', (v, metric, text) => {
    expect(axisText(v, metric)).toBe(text);
  });
});
