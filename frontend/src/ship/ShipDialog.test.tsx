import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { ProjectsPage } from '../pages/ProjectsPage';
import { button, click, deferred, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { afterShipping, beforeShipping, branchLeftNote, diffLineKind, finishedSteps, initialTicks, plannedSteps } from './ship';
import { ShipDialog } from './ShipDialog';
import { modelRow } from '../ui/modelRows';
import type { ShipInfo, ShipOutcome, ShipPlan } from './types';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

function info(patch: Partial<ShipInfo> = {}): ShipInfo {
  return {
    root: '/r',
    branch: 'main',
    default_branch: 'main',
    suggested_branch: 'zq/fix-login',
    remote: null,
    gh: null,
    files: [
      { path: 'a.txt', kind: 'modified', staged: false, from_run: true },
      { path: 'b.txt', kind: 'untracked', staged: false, from_run: false },
    ],
    recorded: true,
    bases: ['main'],
    amend: null,
    amend_note: null,
    repo: null,
    text_model: 'p1::m1',
    text_model_cloud: true,
    existing_pr: null,
    records: [],
    task: 'Fix login',
    ...patch,
  };
}

function plan(patch: Partial<ShipPlan> = {}): ShipPlan {
  return {
    root: '/r',
    branch: 'zq/fix-login',
    new_branch: true,
    files: ['a.txt'],
    commit: true,
    amend: false,
    push: false,
    force_with_lease: false,
    pr: 'none',
    summary: 'Commit 1 file to new branch zq/fix-login.',
    hash: 'abcdef0123456789'.repeat(4),
    ...patch,
  };
}

describe('ship logic', () => {
  it('ticks the run files when recorded, else every change', () => {
    expect([...initialTicks(info())]).toEqual(['a.txt']);
    expect([...initialTicks(info({ recorded: false }))]).toEqual(['a.txt', 'b.txt']);
  });

  it('lists the planned steps, then their outcome, a step after a failure not run', () => {
    const planned = plannedSteps(plan({ push: true, pr: 'create' }));
    expect(planned.map((s) => `${s.name} ${s.state}`)).toEqual(['commit pending', 'push pending', 'pr pending']);
    const outcome: ShipOutcome = {
      steps: [
        { name: 'commit', state: 'done', detail: '1234abcd' },
        { name: 'push', state: 'failed', detail: 'rejected' },
      ],
      commit_sha: '1234abcd',
      pr: null,
      error: 'rejected',
    };
    expect(finishedSteps(planned, outcome).map((s) => `${s.name} ${s.state}`)).toEqual(['commit done', 'push failed', 'pr not run']);
  });

  it('words what a plan will do and what it did', () => {
    const done = (...names: string[]): ShipOutcome => ({
      steps: names.map((n) => ({ name: n as 'commit', state: n === 'commit' ? 'done' : 'skipped', detail: '' })),
      commit_sha: null,
      pr: null,
      error: null,
    });
    const cases: [Partial<ShipPlan>, string | null, ShipOutcome, string | null, string[]][] = [
      [{}, 'main', done('commit'), 'Ship makes the new branch zq/fix-login from main, commits 1 file there and leaves your checkout on it.', [
        'Committed 1 file on the new branch zq/fix-login; your checkout is now on it.',
      ]],
      [{ new_branch: false, files: ['a', 'b'], push: true }, 'zq/fix-login', { ...done('commit'), steps: [{ name: 'commit', state: 'done', detail: '' }, { name: 'push', state: 'done', detail: '' }] }, null, [
        'Committed 2 files on zq/fix-login.',
        'Pushed zq/fix-login to origin.',
      ]],
      [{ files: [] }, null, done('commit'), 'Ship makes the new branch zq/fix-login from the detached HEAD, commits the staged work there and leaves your checkout on it.', [
        'Committed the staged work on the new branch zq/fix-login; your checkout is now on it.',
      ]],
      [{ new_branch: false, amend: true, force_with_lease: true }, 'zq/fix-login', { ...done('commit'), steps: [{ name: 'commit', state: 'done', detail: '' }, { name: 'push', state: 'done', detail: '' }] }, null, [
        'Amended the last commit on zq/fix-login.',
        'Force-pushed zq/fix-login to origin.',
      ]],
      [{ new_branch: false, commit: false }, 'zq/fix-login', { ...done(), steps: [{ name: 'commit', state: 'skipped', detail: '' }, { name: 'push', state: 'skipped', detail: '' }] }, null, [
        'The commit was already made on zq/fix-login.',
        'zq/fix-login was already pushed to origin.',
      ]],
    ];
    for (const [patch, current, outcome, before, after] of cases) {
      expect(beforeShipping(plan(patch), current)).toBe(before);
      expect(afterShipping(plan(patch), outcome)).toEqual(after);
    }
  });

  it('says a branch stayed created only when it is checked out', () => {
    const failed: ShipOutcome = { steps: [{ name: 'commit', state: 'failed', detail: 'x' }], commit_sha: null, pr: null, error: 'x' };
    expect(branchLeftNote(plan(), failed, 'zq/fix-login')).toContain('zq/fix-login was created and is checked out');
    expect(branchLeftNote(plan(), failed, 'main')).toBeNull();
    expect(branchLeftNote(plan({ new_branch: false }), failed, 'zq/fix-login')).toBeNull();
  });

  it.each([
    ['+added', 'add'],
    ['-removed', 'remove'],
    ['+++ b/a.txt', 'meta'],
    ['--- /dev/null', 'meta'],
    ['@@ -1 +1 @@', 'hunk'],
    [' same', 'context'],
  ])('classifies %s', (line, kind) => expect(diffLineKind(line)).toBe(kind));
});

const model = (id: string, name: string) => modelRow(id, { display_name: name }, 'Prov');

const picker = () => m!.el.querySelector<HTMLSelectElement>('[data-testid=ship-model]')!;

describe('SHIP dialog', () => {
  async function open(state = info()) {
    const fake = fakeBridge();
    fake.on('ship_info', state);
    m = await mount(<ShipDialog projectPath="/r" runId="run-1" onClose={() => {}} />);
    return fake;
  }

  it('drafts, reviews and ships the plan on screen with its own hash', async () => {
    const fake = await open();
    expect(m!.el.textContent).toContain('1 of 2 ticked');
    expect((m!.el.querySelector('input[aria-label="Branch"]') as HTMLInputElement).value).toBe('zq/fix-login');
    expect(picker().options[0].textContent).toBe('Auto — p1::m1 · cloud');

    fake.on('ship_draft', {
      commit_message: 'Update project\n\nFiles:\n- a.txt',
      pr_title: 'Update project',
      pr_body: '## Changes',
      source: 'template',
      note: 'No model is set up, so this is a template. Edit it as you like.',
    });
    await click(button(m!.el, 'Draft'));
    expect(fake.callsOf('ship_draft')[0]).toEqual({
      source: { project_path: '/r', run_id: 'run-1', hint_paths: [], task: null, branch: null },
      files: ['a.txt'],
      useModel: true,
    });
    expect((m!.el.querySelector('textarea[aria-label="Commit message"]') as HTMLTextAreaElement).value).toBe(
      'Update project\n\nFiles:\n- a.txt',
    );
    expect(m!.el.textContent).toContain('No model is set up');
    expect(button(m!.el, 'Ship')!.disabled).toBe(true);

    const shown = plan();
    fake.on('ship_plan', shown);
    await click(button(m!.el, 'Review'));
    expect(m!.el.textContent).toContain('Commit 1 file to new branch zq/fix-login.');
    expect(m!.el.querySelector('.ship-plan')?.textContent).toContain(
      'Ship makes the new branch zq/fix-login from main, commits 1 file there and leaves your checkout on it.',
    );
    expect(m!.el.textContent).toContain('abcdef012345');

    const answer = deferred<ShipOutcome>();
    fake.on('ship_execute', () => answer.promise);
    fake.on('ship_info', info({ branch: 'zq/fix-login', records: [] }));
    await click(button(m!.el, 'Ship'));
    expect(m!.el.querySelector('.ship-steps')?.textContent).toContain('commit pending');
    const sent = fake.callsOf('ship_execute')[0];
    expect(sent.shownHash).toBe(shown.hash);
    expect(sent.plan).toEqual(shown);
    expect(sent.req).toMatchObject({ files: ['a.txt'], branch: 'zq/fix-login', action: 'commit', message: 'Update project\n\nFiles:\n- a.txt' });
    answer.resolve({ steps: [{ name: 'commit', state: 'done', detail: '1234abcd' }], commit_sha: '1234abcd00', pr: null, error: null });
    await flush();
    expect([...m!.el.querySelectorAll('.ship-done')].map((p) => p.textContent)).toEqual([
      'Committed 1 file on the new branch zq/fix-login; your checkout is now on it.',
    ]);
    expect(m!.el.querySelector('.ship-steps')).toBeNull();
    expect(fake.callsOf('ship_info')).toHaveLength(2);
  });

  it('drafts with the model picked, Auto sending none, and says when Auto has none', async () => {
    const fake = await open(info({ text_model: null, text_model_cloud: false }));
    fake.on('list_all_models', [model('qwen3:8b', 'qwen3:8b'), model('p1::m1', 'Model One')]);
    m!.unmount();
    m = await mount(<ShipDialog projectPath="/r" runId="run-1" onClose={() => {}} />);
    expect([...picker().options].map((o) => o.textContent)).toEqual(['Auto — nothing to pick yet', 'qwen3:8b', 'Model One', 'Other…']);
    expect(m.el.querySelector('[data-testid=no-auto-pick]')?.textContent).toContain('Automatic model choice found no model for drafts.');
    fake.on('ship_draft', { commit_message: 'x', pr_title: 'x', pr_body: 'x', source: 'model', note: null });
    await act(async () => {
      picker().value = 'p1::m1';
      picker().dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(m.el.querySelector('[data-testid=no-auto-pick]')).toBeNull();
    await click(button(m.el, 'Draft'));
    expect(fake.callsOf('ship_draft')[0]).toMatchObject({ useModel: true, model: 'p1::m1' });
  });

  it('shows a refusal verbatim, and an edit after the review asks for a new one', async () => {
    const fake = await open();
    fake.on('ship_plan', () => {
      throw 'The commit message is empty.';
    });
    await click(button(m!.el, 'Review'));
    expect(m!.el.querySelector('[role="alert"]')?.textContent).toBe('The commit message is empty.');

    fake.on('ship_plan', plan());
    await click(button(m!.el, 'Review'));
    expect(button(m!.el, 'Ship')!.disabled).toBe(false);
    await type(m!.el.querySelector('textarea[aria-label="Commit message"]'), 'Other');
    expect(button(m!.el, 'Ship')!.disabled).toBe(true);
    expect(m!.el.textContent).not.toContain('abcdef012345');
  });

  it('shows a failed step\'s text once and says when the new branch stayed checked out', async () => {
    const fake = await open();
    fake.on('ship_plan', plan());
    await click(button(m!.el, 'Review'));
    fake.on('ship_execute', {
      steps: [{ name: 'commit', state: 'failed', detail: 'README.md is staged but was not selected. Nothing was committed.' }],
      commit_sha: null,
      pr: null,
      error: 'README.md is staged but was not selected. Nothing was committed.',
    });
    fake.on('ship_info', info({ branch: 'zq/fix-login' }));
    await click(button(m!.el, 'Ship'));
    expect(m!.el.textContent!.split('README.md is staged but was not selected. Nothing was committed.').length).toBe(2);
    expect(m!.el.textContent).toContain('The branch zq/fix-login was created and is checked out');
  });

  it('shows a file diff as text with its lines coloured', async () => {
    const fake = await open();
    fake.on('ship_diff', '--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-<b>old</b>\n+<img src=x onerror=alert(1)>');
    await click(m!.el.querySelectorAll('.vrow button')[0]);
    expect(fake.callsOf('ship_diff')[0]).toEqual({ projectPath: '/r', path: 'a.txt', runId: 'run-1' });
    const pre = m!.el.querySelector('.ship-diff')!;
    expect(pre.querySelector('img')).toBeNull();
    expect(pre.querySelector('.diff-add')?.textContent).toBe('+<img src=x onerror=alert(1)>');
    expect(pre.querySelector('.diff-remove')?.textContent).toBe('-<b>old</b>');
  });

  it('says which origins pull requests refuse and asks no GitHub CLI there', async () => {
    await open(info({ remote: { name: 'origin', url: '../remote.git', display: '../remote.git' }, gh: null, repo: null }));
    expect(m!.el.textContent).toContain(
      'Pull requests need origin to be an address like https://github.com/owner/repo, and it is not. Commit and push still work.',
    );
    expect(m!.el.textContent).not.toContain('GitHub CLI');
  });

  it('offers the sign-in command and the amend note', async () => {
    await open(
      info({
        remote: { name: 'origin', url: 'https://github.com/o/r', display: 'github.com/o/r' },
        gh: { installed: true, authed: false, hint: 'gh auth login --hostname github.com' },
        amend_note: 'The last commit is already on another remote branch, so it cannot be amended.',
      }),
    );
    expect(m!.el.textContent).toContain('GitHub CLI is not signed in.');
    expect(m!.el.querySelector('code')?.textContent).toBe('/r');
    expect(m!.el.textContent).toContain('gh auth login --hostname github.com');
    expect(m!.el.textContent).toContain('already on another remote branch');
  });
});

describe('projects page', () => {
  it('enables SHIP only for repositories', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', [
      { id: '1', name: 'repo', path: '/repo', added_at: '2026-01-01T00:00:00Z' },
      { id: '2', name: 'plain', path: '/plain', added_at: '2026-01-01T00:00:00Z' },
    ]);
    fake.on('ship_is_repo', (a) => a.projectPath === '/repo');
    fake.on('ship_info', info());
    m = await mount(<ProjectsPage />);
    const ships = [...m.el.querySelectorAll('button')].filter((b) => b.textContent === 'Ship');
    expect(ships.map((b) => b.disabled)).toEqual([false, true]);
    await click(ships[0]);
    expect(fake.callsOf('ship_info')[0]).toMatchObject({ source: { project_path: '/repo' } });
    expect(m.el.querySelector('[role="dialog"]')).not.toBeNull();
  });
});
