import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, flush, mount, type Mounted } from '../test/harness';
import { applyEvent, evalRequest, passRates, startLive } from './evals';
import { EvalsPage } from './EvalsPage';
import type { Comparison, EvalRun, EvalTotals, SuiteInfo, TaskResult } from './types';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

const core: SuiteInfo = {
  name: 'core',
  version: 1,
  source: 'core',
  tasks: [
    { id: 'fix-off-by-one', title: 'Fix an off-by-one' },
    { id: 'implement-function', title: 'Implement a function' },
  ],
  error: null,
};
const totals = (patch: Partial<EvalTotals> = {}): EvalTotals => ({
  passed: 0,
  total: 0,
  pass_rate: 0,
  duration_ms: 0,
  input_tokens: 0,
  output_tokens: 0,
  cost: null,
  cost_partial: false,
  ...patch,
});
const run = (patch: Partial<EvalRun> = {}): EvalRun => ({
  id: 'r1',
  suite: 'core',
  suite_version: 1,
  model: 'm',
  harness: 'vessric',
  label: '',
  app_version: '0.2.9',
  started_at: '2026-01-01T00:00:00Z',
  finished_at: null,
  state: 'running',
  results: [],
  totals: totals(),
  ...patch,
});
const result = (task_id: string, status: string): TaskResult => ({
  task_id,
  title: task_id,
  status,
  run_id: 'a1',
  duration_ms: 1500,
  steps: 3,
  tool_calls: 2,
  input_tokens: 10,
  output_tokens: 5,
  cost: null,
  stage: 'tested',
  check_output: 'line 1\nline 2\n<b>not html</b>',
  error: null,
  workspace: null,
});

describe('evaluation logic', () => {
  it('follows a run through its events by task index', () => {
    let live = startLive(core, ['fix-off-by-one', 'implement-function']);
    live = applyEvent(live, { type: 'begin', run: run() });
    live = applyEvent(live, { type: 'task_start', index: 1, task_id: 'implement-function', run_id: 'a2' });
    expect(live.rows.map((r) => r.state)).toEqual(['waiting', 'running']);
    live = applyEvent(live, { type: 'task_done', index: 1, result: result('implement-function', 'pass') });
    expect(live.rows[1]).toMatchObject({ state: 'finished', result: { status: 'pass' } });
    expect(live.run!.results).toHaveLength(1);
    expect(live.finished).toBe(false);
    live = applyEvent(live, { type: 'finished', run: run({ state: 'done' }) });
    expect(live.finished).toBe(true);
  });

  it('asks for every task as null and names a suite file by its path', () => {
    expect(evalRequest(core, ['fix-off-by-one', 'implement-function'], 'vessric', 'm', '')).toEqual({
      model: 'm',
      harness: 'vessric',
      suite_path: null,
      task_ids: null,
      label: '',
    });
    expect(evalRequest({ ...core, source: '/s.json' }, ['fix-off-by-one'], 'codex', '', 'x')).toMatchObject({
      suite_path: '/s.json',
      task_ids: ['fix-off-by-one'],
    });
  });

  it('charts a suite’s runs oldest first', () => {
    const runs = [
      run({ id: 'new', totals: totals({ total: 2, pass_rate: 1 }) }),
      run({ id: 'other', suite: 'mine', totals: totals({ total: 1, pass_rate: 0 }) }),
      run({ id: 'old', totals: totals({ total: 2, pass_rate: 0.5 }) }),
    ];
    expect(passRates(runs, 'core').map((r) => `${r.id} ${r.rate}`)).toEqual(['old 0.5', 'new 1']);
  });
});

describe('evaluations page', () => {
  function setup(stored: EvalRun[] = []) {
    const fake = fakeBridge();
    fake.on('eval_suites', (a) =>
      a.path ? [core, { name: '', version: 0, source: a.path, tasks: [], error: 'Could not read /bad.json: No such file' }] : [core],
    );
    fake.on('eval_list', stored);
    fake.on('agent_harnesses', [
      { harness: 'vessric', name: 'Built-in', installed: true, path: null },
      { harness: 'codex', name: 'Codex', installed: true, path: '/usr/bin/codex' },
    ]);
    fake.on('list_all_models', [{ id: 'llama3:8b', label: 'llama3:8b', source: 'local' }]);
    return fake;
  }

  it('runs the ticked tasks and shows rows turning live, then the totals', async () => {
    const fake = setup();
    fake.on('eval_start', 'r1');
    m = await mount(<EvalsPage />);
    expect(m.el.querySelectorAll('[aria-label="Tasks"] input:checked')).toHaveLength(2);
    await click(m.el.querySelectorAll('[aria-label="Tasks"] input')[1]);
    const select = m.el.querySelector('select[aria-label="Model"]') as HTMLSelectElement;
    await act(async () => {
      select.value = 'llama3:8b';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(button(m.el, 'Start'));
    const sent = fake.callsOf('eval_start')[0];
    expect(sent.req).toEqual({ model: 'llama3:8b', harness: 'vessric', suite_path: null, task_ids: ['fix-off-by-one'], label: '' });
    const ch = sent.onEvent;
    await act(async () => fake.send(ch, { type: 'begin', run: run() }));
    await act(async () => fake.send(ch, { type: 'task_start', index: 0, task_id: 'fix-off-by-one', run_id: 'a1' }));
    expect(m.el.querySelector('[aria-label="Live run"] tbody')!.textContent).toContain('running');
    expect(button(m.el, 'Stop')!.disabled).toBe(false);
    await act(async () => fake.send(ch, { type: 'task_done', index: 0, result: result('fix-off-by-one', 'fail') }));
    const row = m.el.querySelector('[aria-label="Live run"] tbody tr')!;
    expect(row.textContent).toContain('fail');
    expect(row.querySelector('pre')!.textContent).toBe('line 1\nline 2\n<b>not html</b>');
    expect(row.querySelector('b')).toBeNull();
    fake.on('eval_list', [run({ state: 'done' })]);
    await act(async () =>
      fake.send(ch, { type: 'finished', run: run({ state: 'done', totals: totals({ total: 1, duration_ms: 1500, cost: 0.01, cost_partial: true }) }) }),
    );
    await flush();
    expect(m.el.querySelector('[aria-label="Totals"]')!.textContent).toContain('0/1 passed');
    expect(m.el.querySelector('[aria-label="Totals"]')!.textContent).toContain('(partial)');
    expect(fake.openChannels()).toBe(0);
    expect(fake.callsOf('eval_list')).toHaveLength(2);
  });

  it('notes that an external agent is not sandboxed', async () => {
    setup();
    m = await mount(<EvalsPage />);
    const agent = m.el.querySelector('select[aria-label="Agent"]') as HTMLSelectElement;
    expect(m.el.textContent).not.toContain('not sandboxed');
    await act(async () => {
      agent.value = 'codex';
      agent.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(m.el.textContent).toContain('not sandboxed');
  });

  it('shows a suite file that does not load as an error row', async () => {
    const fake = setup();
    fake.on('plugin:dialog|open', '/bad.json');
    m = await mount(<EvalsPage />);
    await click(button(m.el, 'Open suite file…'));
    expect(fake.callsOf('eval_suites').at(-1)).toEqual({ path: '/bad.json' });
    expect(m.el.querySelector('[role="alert"]')!.textContent).toBe('/bad.json: Could not read /bad.json: No such file');
  });

  it('compares two runs in the answer’s order, charts them and deletes after confirming', async () => {
    const a = run({ id: 'a', label: 'before', state: 'done', totals: totals({ total: 2, passed: 2, pass_rate: 1 }) });
    const b = run({ id: 'b', label: 'after', state: 'done', totals: totals({ total: 2, passed: 1, pass_rate: 0.5 }) });
    const fake = setup([b, a]);
    const answer: Comparison = {
      a: { id: 'a', label: 'before', model: 'm', harness: 'vessric', started_at: a.started_at, totals: a.totals },
      b: { id: 'b', label: 'after', model: 'm', harness: 'vessric', started_at: b.started_at, totals: b.totals },
      tasks: [
        { task_id: 'x', title: 'X', a_status: 'pass', b_status: 'fail', change: 'regressed', duration_delta_ms: 2000, tokens_delta: 5, cost_delta: null },
        { task_id: 'y', title: 'Y', a_status: 'pass', b_status: 'pass', change: 'same_pass', duration_delta_ms: -1000, tokens_delta: 0, cost_delta: null },
      ],
      regressions: 1,
      fixes: 0,
      shared_tasks: 2,
      shared_pass_rate_a: 1,
      shared_pass_rate_b: 0.5,
      pass_rate_delta: -0.5,
      median_duration_a_ms: 1000,
      median_duration_b_ms: 1500,
      median_duration_delta_ms: 500,
      tokens_delta: 5,
      cost_delta: null,
    };
    fake.on('eval_compare', answer);
    m = await mount(<EvalsPage />);
    expect(m.el.querySelectorAll('svg[aria-label="Pass rate per run"] rect')).toHaveLength(2);
    await click(m.el.querySelector('input[aria-label="Baseline a"]'));
    await click(m.el.querySelector('input[aria-label="Compare b"]'));
    await click(button(m.el, 'Compare'));
    expect(fake.callsOf('eval_compare')).toEqual([{ a: 'a', b: 'b' }]);
    const rows = [...m.el.querySelectorAll('.compare tbody tr')];
    expect(rows.map((r) => r.className)).toEqual(['change-regressed', 'change-same_pass']);
    expect(m.el.querySelector('.compare')!.textContent).toContain('pass rate 100% → 50%');
    const bars = m.el.querySelectorAll('svg[aria-label="Duration change per task"] rect');
    expect([...bars].map((r) => r.getAttribute('class'))).toEqual(['bar-up', 'bar-down']);

    fake.on('eval_delete', null);
    fake.on('eval_list', [b]);
    await click(m.el.querySelectorAll('button.danger')[1]);
    expect(fake.callsOf('eval_delete')).toHaveLength(0);
    await click(m.el.querySelector('[role="alertdialog"] button.danger'));
    expect(fake.callsOf('eval_delete')).toEqual([{ id: 'a' }]);
    expect(m.el.querySelectorAll('input[name="eval-a"]')).toHaveLength(1);
  });
});
