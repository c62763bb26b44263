import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { liveArena, pathsIn, splitPatch, type Arena, type Contender } from './agentArena';
import { AgentArenaPage, DiffViewer, UNCONFINED_NOTE } from './AgentArenaPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  liveArena.set({ arena: null, running: false, error: null, since: {} });
});

const patch = [
  'diff --git a/src/a.txt b/src/a.txt',
  'index 1..2 100644',
  '--- a/src/a.txt',
  '+++ b/src/a.txt',
  '@@ -1 +1 @@',
  '-old',
  '+new <b>bold</b>',
  'diff --git a/logo.png b/logo.png',
  'new file mode 100644',
  'index 0000000..1111111',
  'GIT binary patch',
  'literal 5',
  'zcmZ?wbhEHbWMp7u',
  '',
  'diff --git a/gone.txt b/gone.txt',
  'deleted file mode 100644',
  '--- a/gone.txt',
  '+++ /dev/null',
  '@@ -1 +0,0 @@',
  '-bye',
  '',
].join('\n');

describe('diff viewer', () => {
  it('splits a patch into its files and names binary changes', () => {
    const files = splitPatch(patch);
    expect(files.map((f) => [f.path, f.binary])).toEqual([
      ['src/a.txt', false],
      ['logo.png', true],
      ['gone.txt', false],
    ]);
    expect(files[0].text.startsWith('diff --git a/src/a.txt')).toBe(true);
    expect(files.map((f) => f.text).join('')).toBe(patch);
    expect(splitPatch('')).toEqual([]);
  });

  it('shows patch text as text, collapsible per file, with the cut notice', async () => {
    m = await mount(<DiffViewer patch={patch} truncated />);
    expect(m.el.querySelectorAll('[data-testid=diff-file]')).toHaveLength(3);
    expect(m.el.querySelector('b')).toBeNull();
    expect(m.el.textContent).toContain('+new <b>bold</b>');
    expect(m.el.textContent).toContain('Binary change of logo.png.');
    expect(m.el.textContent).toContain('cut at 2 MiB');
  });

  it('finds the paths of a refusal for copying', () => {
    expect(pathsIn('Your project /home/u/app moved since the arena started. Take the work from /tmp/arena-work/x/1.')).toEqual(['/home/u/app', '/tmp/arena-work/x/1']);
  });
});

function contender(n: number, patch: Partial<Contender> = {}): Contender {
  return {
    n, harness: 'vessric', model: 'qwen3:8b', run_id: null, worktree: `/d/arena-work/a1/${n}`, admin_dir: '', common_dir: '', local: true,
    status: 'waiting', duration_ms: 0, steps: 0, input_tokens: 0, output_tokens: 0, cost: null, cost_partial: false, stage: 'planned',
    verify: null, diff_stats: { files: 0, added: 0, removed: 0, per_file: [] }, patch_truncated: false, nested_repos: [], filtered_paths: [], error: null,
    ...patch,
  };
}

function arena(patch: Partial<Arena> = {}): Arena {
  return {
    id: 'a1', project_root: '/home/u/app', objective: 'Add a README', verify: 'test -f README.md', base_commit: 'abcdef1234567', head_at_start: 'abcdef1234567',
    dirty_at_start: false, created_at: '2026-03-14T09:15:02Z', state: 'running', accepted: null, cleanup_error: null,
    contenders: [contender(1), contender(2)], ...patch,
  };
}

describe('agent arena page', () => {
  it('starts with its request, follows the cards, opens a diff and accepts after a confirmation', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', [{ id: 'p', name: 'app', path: '/home/u/app', added_at: '' }]);
    fake.on('list_all_models', [
      { id: 'qwen3:8b', source: 'local' },
      { id: 'or::gpt-5', source: 'cloud' },
    ]);
    fake.on('agent_harnesses', [{ harness: 'vessric', name: 'Corvanthis', installed: true, path: null }, { harness: 'codex', name: 'Codex', installed: true, path: '/bin/codex' }]);
    fake.on('agent_arena_list', []);
    let channel: unknown = null;
    fake.on('agent_arena_start', (a) => ((channel = a.onEvent), 'a1'));
    fake.on('agent_arena_diff', patch);
    fake.on('agent_arena_accept', () => {
      throw 'Your project /home/u/app has changed since the arena started. Commit or stash, then accept again.';
    });
    m = await mount(<AgentArenaPage />);
    await type(m.el.querySelector('[data-testid=arena-objective]'), 'Add a README');
    await type(m.el.querySelector('[data-testid=arena-verify]'), 'test -f README.md');
    const rows = m.el.querySelectorAll('[data-testid=contender-form]');
    const setSelect = async (el: Element | null, value: string) => {
      const s = el as HTMLSelectElement;
      await act(async () => {
        s.value = value;
        s.dispatchEvent(new Event('change', { bubbles: true }));
      });
    };
    await setSelect(rows[0].querySelector('[aria-label=Model]'), 'qwen3:8b');
    await setSelect(rows[1].querySelector('[aria-label=Harness]'), 'codex');
    expect(m.el.textContent).toContain(UNCONFINED_NOTE);
    // An external harness is offered local models only.
    expect([...m.el.querySelectorAll('[data-testid=contender-form]')[1].querySelectorAll('[aria-label=Model] option')].map((o) => o.textContent)).toEqual(["The program's own model", 'qwen3:8b']);
    await click(button(m.el, 'Start'));
    expect(fake.callsOf('agent_arena_start')[0].req).toEqual({
      project_path: '/home/u/app', objective: 'Add a README', verify: 'test -f README.md', timeout_min: 20,
      contenders: [{ harness: 'vessric', model: 'qwen3:8b' }, { harness: 'codex', model: '' }],
    });

    await act(async () => fake.send(channel, { type: 'update', arena: arena({ contenders: [contender(1, { status: 'running', stage: 'changed', steps: 3 }), contender(2, { harness: 'codex', model: '', local: false })] }) }));
    const card1 = () => m!.el.querySelector('[data-testid=contender][data-n="1"]') as HTMLElement;
    expect(card1().querySelector('[data-testid=contender-status]')?.textContent).toBe('Running');
    expect([...card1().querySelectorAll('.arena-stages li.reached')].map((l) => l.textContent)).toEqual(['planned', 'changed']);
    const done = arena({
      state: 'done',
      contenders: [
        contender(1, { status: 'done', stage: 'verified', steps: 5, duration_ms: 61000, cost: 0.0123, cost_partial: true, verify: { ok: true, exit: 0, output_tail: 'ok' },
          diff_stats: { files: 1, added: 3, removed: 1, per_file: [{ path: 'README.md', added: 3, removed: 1 }] } }),
        contender(2, { harness: 'codex', model: '', status: 'failed', error: 'Codex stopped with exit code 1' }),
      ],
    });
    await act(async () => fake.send(channel, { type: 'update', arena: done }));
    await act(async () => fake.send(channel, { type: 'finished', arena: done }));
    await flush();
    expect(m.el.querySelector('[data-testid=arena-state]')?.textContent).toBe('Done');
    expect(card1().textContent).toContain('1:01');
    expect(card1().textContent).toContain('$0.0123 (partial)');
    expect(card1().textContent).toContain('verify passed');

    await click(button(card1(), 'Diff'));
    expect(fake.callsOf('agent_arena_diff')[0]).toEqual({ id: 'a1', n: 1 });
    expect(m.el.querySelectorAll('[data-testid=diff-file]')).toHaveLength(3);

    await click(button(m.el, 'Accept 1'));
    const dialog = m.el.querySelector('[role=alertdialog]') as HTMLElement;
    expect(dialog.textContent).toContain('/home/u/app');
    await click(button(dialog, 'Accept'));
    expect(fake.callsOf('agent_arena_accept')[0]).toEqual({ id: 'a1', n: 1 });
    const refusal = m.el.querySelector('[data-testid=arena-refusal]') as HTMLElement;
    expect(refusal.querySelector('p')?.textContent).toBe('Your project /home/u/app has changed since the arena started. Commit or stash, then accept again.');
    expect(refusal.querySelector('code')?.textContent).toBe('/home/u/app');
  });

  it('shows a refused start verbatim and past arenas with their clean-up errors', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    fake.on('list_all_models', []);
    fake.on('agent_harnesses', []);
    fake.on('agent_arena_list', [arena({ id: 'old', state: 'accepted', accepted: 2, cleanup_error: 'Could not remove /d/arena-work/old/1: busy' })]);
    fake.on('agent_arena_start', () => {
      throw 'Contender 1: choose a model first.';
    });
    m = await mount(<AgentArenaPage />);
    expect(m.el.querySelector('[data-testid=past-arenas]')?.textContent).toContain('Could not remove /d/arena-work/old/1: busy');
    await click(button(m.el, 'Start'));
    expect(m.el.querySelector('[data-testid=arena-refusal]')?.textContent).toBe('Contender 1: choose a model first.');
    expect(m.el.querySelector('[data-testid=arena-refusal] code')).toBeNull();
  });
});
