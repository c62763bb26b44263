import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, mount, type, type Mounted } from '../test/harness';
import { EvalTaskDialog } from './EvalTaskDialog';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

function setup() {
  const fake = fakeBridge();
  fake.on('eval_task_prefill', {
    draft: { id: 'fix-login', title: 'Fix login', objective: 'Fix the login', check: 'python3 check.py', files: { 'app.py': 'old\n' } },
    warnings: ['big.bin was left out: it is not text.'],
  });
  fake.on('eval_task_project_files', [
    { path: '.env', secret: true },
    { path: 'app.py', secret: false },
    { path: 'check.py', secret: false },
  ]);
  fake.on('eval_task_read_file', (a) => `content of ${a.path as string}`);
  return fake;
}

describe('make an eval task', () => {
  it('adds a run file, tries the check on the edited draft and saves it', async () => {
    const fake = setup();
    m = await mount(<EvalTaskDialog runId="run-1" onClose={() => {}} />);
    expect(m.el.textContent).toContain('big.bin was left out: it is not text.');
    const runFiles = [...m.el.querySelectorAll('[aria-label="Run files"] li')];
    expect(runFiles[0].textContent).toContain('may hold a secret');
    expect(runFiles[1].querySelector('button')!.disabled).toBe(true);

    await click(runFiles[2].querySelector('button'));
    expect(fake.callsOf('eval_task_read_file')).toEqual([{ id: 'run-1', path: 'check.py' }]);
    await type(m.el.querySelector('input[aria-label="Check"]'), 'python3 check.py -v');

    fake.on('eval_task_test_check', { passed: false, exit: 1, output: '<b>boom</b>' });
    await click(button(m.el, 'Test check'));
    expect(fake.callsOf('eval_task_test_check')[0]).toEqual({
      draft: {
        id: 'fix-login',
        title: 'Fix login',
        objective: 'Fix the login',
        check: 'python3 check.py -v',
        files: { 'app.py': 'old\n', 'check.py': 'content of check.py' },
      },
    });
    expect(m.el.textContent).toContain('The check failed (exit 1).');
    expect(m.el.querySelector('.check-tail')!.textContent).toBe('<b>boom</b>');
    expect(m.el.querySelector('.check-tail b')).toBeNull();

    fake.on('eval_task_save', { path: '/d/evals/my-tasks.json', tasks: 3 });
    await click(button(m.el, 'Save'));
    expect(m.el.textContent).toContain('Saved to /d/evals/my-tasks.json, which now holds 3 tasks.');
  });

  it('shows a refusal verbatim', async () => {
    const fake = setup();
    fake.on('eval_task_save', () => {
      throw 'A task with the id fix-login is already in your suite.';
    });
    m = await mount(<EvalTaskDialog runId="run-1" onClose={() => {}} />);
    await click(button(m.el, 'Save'));
    expect(m.el.querySelector('[role="alert"]')!.textContent).toBe('A task with the id fix-login is already in your suite.');
  });
});
