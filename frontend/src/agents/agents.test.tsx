import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { AgentsPage } from './AgentsPage';
import { QUEUE_POLL_MS } from './ApprovalsQueue';
import { LaunchPage } from './LaunchPage';
import { FlightPage, ticks } from './FlightPage';
import type { ApprovalItem, Flight, FlightStep, Review } from './records';
import { FIRST_LINES, MORE_LINES, ReviewPage, numbered } from './ReviewPage';
import { RUN_POLL_MS, RunPage } from './RunPage';
import { LOG_BLOCK, RunLog, type AgentEvent } from './runLog';
import { NOT_CHECKPOINTED } from '../harness/harness';

const harnesses = [
  { harness: 'vessric', name: 'Corvanthis', installed: true, path: null },
  { harness: 'claude', name: 'Claude Code', installed: true, path: '/bin/claude' },
  { harness: 'codex', name: 'Codex', installed: false, path: null },
];

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  vi.useRealTimers();
});

const hunk = (id: number, hash: string, header = '@@ -1,2 +1,2 @@') => ({
  id,
  hash,
  header,
  new_start: 1,
  lines: [
    { kind: ' ' as const, text: 'line1' },
    { kind: '-' as const, text: 'line2' },
    { kind: '+' as const, text: 'LINE2' },
  ],
});

describe('review', () => {
  it('numbers the lines of both sides', () => {
    expect(numbered({ ...hunk(0, 'h', '@@ -10,3 +12,3 @@'), new_start: 12 })).toEqual([
      { old: 10, now: 12 },
      { old: 11, now: null },
      { old: null, now: 13 },
    ]);
  });

  it('lists again after an undo and confirms before deleting a new file', async () => {
    const fake = fakeBridge();
    const reviews: Review[] = [
      {
        files: [
          { path: 'README.md', kind: 'modified', binary: false, hunks: [hunk(0, 'aaaa')] },
          { path: 'new.txt', kind: 'untracked', binary: false, hunks: [hunk(0, 'bbbb', '@@ -0,0 +1,1 @@')] },
        ],
        in_place: true,
        note: null,
      },
      { files: [{ path: 'new.txt', kind: 'untracked', binary: false, hunks: [hunk(0, 'bbbb', '@@ -0,0 +1,1 @@')] }], in_place: true, note: null },
      { files: [], in_place: true, note: null },
    ];
    let listed = 0;
    fake.on('review_hunks', () => reviews[Math.min(listed++, reviews.length - 1)]);
    fake.on('review_undo_hunk', (a) => {
      if (a.file === 'new.txt' && !a.confirmDelete)
        throw 'Undoing this hunk deletes new.txt, which this run created. Confirm to delete it.';
      return { path: a.file, hunk: a.hunkId, deleted_file: a.file === 'new.txt' };
    });
    m = await mount(<ReviewPage runId="r1" />);
    const files = m.el.querySelectorAll('[data-testid="review-file"]');
    expect([...files].map((f) => f.getAttribute('data-path'))).toEqual(['README.md', 'new.txt']);
    await click(files[0].querySelector('[data-testid="hunk-undo"]'));
    expect(fake.callsOf('review_undo_hunk')[0]).toEqual({ runId: 'r1', file: 'README.md', hunkId: 0, hunkHash: 'aaaa' });
    expect(fake.callsOf('review_hunks')).toHaveLength(2);
    await click(m.el.querySelector('[data-testid="hunk-undo"]'));
    expect(m.el.querySelector('[role="alertdialog"]')?.textContent).toContain(
      'Undoing this hunk deletes new.txt, which this run created. Confirm to delete it.',
    );
    await click(m.el.querySelector('[data-testid="confirm-delete"]'));
    expect(fake.callsOf('review_undo_hunk')[2]).toEqual({ runId: 'r1', file: 'new.txt', hunkId: 0, hunkHash: 'bbbb', confirmDelete: true });
    expect(m.el.querySelectorAll('[data-testid="review-file"]')).toHaveLength(0);
  });

  it('draws a long review a slice at a time, the first screen at once', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const long = (id: number, n: number) => ({
      id,
      hash: `h${id}`,
      header: `@@ -0,0 +1,${n} @@`,
      new_start: 1,
      lines: Array.from({ length: n }, (_, i) => ({ kind: '+' as const, text: `line ${i}` })),
    });
    const count = FIRST_LINES + MORE_LINES + 100;
    fake.on('review_hunks', { files: [{ path: 'big.txt', kind: 'untracked', binary: false, hunks: [long(0, count - 10), long(1, 10)] }], in_place: true, note: null });
    m = await mount(<ReviewPage runId="r1" />);
    const drawn = () => m!.el.querySelectorAll('.diff-line').length;
    expect(m.el.querySelectorAll('[data-testid="hunk"]')).toHaveLength(1);
    expect(drawn()).toBeGreaterThan(FIRST_LINES / 2);
    expect(drawn()).toBeLessThanOrEqual(FIRST_LINES);
    const lastLine = m.el.querySelectorAll('.diff-line')[drawn() - 1].textContent;
    expect(lastLine).toBe(`${drawn()}+line ${drawn() - 1}`);
    for (let i = 0; i < 3; i++) {
      await act(async () => vi.advanceTimersByTime(20));
      await flush();
    }
    expect(drawn()).toBe(count);
    expect(m.el.querySelectorAll('[data-testid="hunk-undo"]')).toHaveLength(2);
    expect(m.el.textContent).not.toContain('Drawing the rest');
  });
});

describe('runs list', () => {
  const run = { id: 'r1', objective: 'write the notes', model: 'm', project_path: '/p', access: 'ask', state: 'done', steps: 2, tool_calls: 1, started_at: '2026-01-01T10:00:00+00:00', stage: 'changed' };

  it('names the agent and the state in words, counts one step, and opens the run from its title', async () => {
    const fake = fakeBridge();
    fake.on('agent_list', [{ ...run, steps: 1, state: 'waiting_approval' }]);
    fake.on('approvals_list', []);
    m = await mount(<AgentsPage />);
    const row = m.el.querySelector('[data-testid="run-row"]')!;
    expect(row.textContent).toContain('Waiting for you');
    expect(row.textContent).toContain('1 step ·');
    expect(row.textContent).not.toMatch(/vessric|waiting_approval|1 steps/);
    await click(row.querySelector('[data-testid="run-title"]'));
    expect(window.location.search).toBe('?id=r1');
  });

  it('offers REMOVE COPY when the refusal names the copy, and lists what clearing skipped', async () => {
    const fake = fakeBridge();
    fake.on('agent_list', [run]);
    fake.on('approvals_list', []);
    fake.on('agent_delete', (a) => {
      if (!a.removeCopy) throw 'This run still has its own working copy (branch zq/x-1). Remove the copy too, or use REMOVE COPY first.';
      return null;
    });
    fake.on('agent_clear_finished', { deleted: 0, skipped: [{ id: 'r1', reason: 'This run is still working. Stop it first.' }] });
    m = await mount(<AgentsPage />);
    const row = m.el.querySelector('[data-testid="run-row"]');
    expect(row?.textContent).toContain('write the notes');
    expect(row?.textContent).toContain('changed');
    await click(button(m.el, 'Delete'));
    expect(m.el.querySelector('[role="alertdialog"]')?.textContent).toContain('(branch zq/x-1)');
    await click(button(m.el, 'REMOVE COPY and delete'));
    expect(fake.callsOf('agent_delete')).toEqual([
      { id: 'r1', removeCopy: false },
      { id: 'r1', removeCopy: true },
    ]);
    await click(button(m.el, 'Open'));
    expect(window.location.search).toBe('?id=r1');
    await click(button(m.el, 'Clear finished in p'));
    expect(fake.callsOf('agent_clear_finished')).toEqual([{ projectPath: '/p' }]);
    expect(m.el.textContent).toContain('This run is still working. Stop it first.');
  });

  it('polls the approvals queue every 2 s and answers an item', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const item: ApprovalItem = { id: 'a1', kind: 'agent', source: 'Agent · write', tool: 'write_file', summary: '--- /dev/null', detail: '--- /dev/null\n+++ b/x', since: '2026-01-01T10:00:00+00:00', session_id: 'r1', approval_id: 'a1', run_id: null, node_id: null };
    let queue: ApprovalItem[] = [];
    fake.on('agent_list', []);
    fake.on('approvals_list', () => queue);
    fake.on('approvals_resolve', () => {
      queue = [];
      return null;
    });
    m = await mount(<AgentsPage />);
    expect(m.el.querySelectorAll('[data-testid="approval-item"]')).toHaveLength(0);
    queue = [item];
    await act(async () => vi.advanceTimersByTime(QUEUE_POLL_MS));
    await flush();
    expect(m.el.querySelectorAll('[data-testid="approval-item"]')).toHaveLength(1);
    await click(m.el.querySelector('[data-testid="approval-deny"]'));
    expect(fake.callsOf('approvals_resolve')).toEqual([{ id: 'a1', allow: false }]);
    expect(m.el.querySelectorAll('[data-testid="approval-item"]')).toHaveLength(0);
  });
});

describe('a run\'s log', () => {
  const call = (id: string) => ({ type: 'tool_call', call_id: id, name: 'read_file', args: {}, summary: id });
  const result = (id: string, output: string) => ({ type: 'tool_result', call_id: id, ok: true, summary: output, output });

  it('pairs each result with the earliest waiting call of its id and keeps open approvals and notes', () => {
    const log = new RunLog();
    log.append([call('c'), call('c'), { type: 'note', text: 'Launching Claude Code in /p' }, result('c', 'first')]);
    log.append([result('c', 'second'), result('x', 'none'), { type: 'approval_request', approval_id: 'a', tool: 't', preview: '' }]);
    let v = log.get();
    expect(v.count).toBe(7);
    expect(v.blocks.flatMap((b) => b.rows.map((r) => [r.index, r.event.type, r.result?.output]))).toEqual([
      [0, 'tool_call', 'first'],
      [1, 'tool_call', 'second'],
      [6, 'approval_request', undefined],
    ]);
    expect(v.notes).toEqual(['Launching Claude Code in /p']);
    expect(v.open.map((e) => e.approval_id)).toEqual(['a']);
    log.append([{ type: 'approval_resolved', approval_id: 'a', allowed: true }]);
    v = log.get();
    expect(v.open).toEqual([]);
  });

  it('replaces only the blocks that changed', () => {
    const log = new RunLog();
    const first = Array.from({ length: LOG_BLOCK + 5 }, (_, i) => call(`c${i}`));
    log.append(first);
    const before = log.get().blocks;
    expect(before.map((b) => b.rows.length)).toEqual([LOG_BLOCK, 5]);
    log.append([call('extra')]);
    const after = log.get().blocks;
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    // A late result replaces the block of its call.
    log.append([result('c3', 'late')]);
    const later = log.get().blocks;
    expect(later[0]).not.toBe(after[0]);
    expect(later[1]).toBe(after[1]);
    expect(later[0].rows[3].result?.output).toBe('late');
  });
});

describe('a run', () => {
  it('is read again while it works and no longer once it ended', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const events = [
      { at: 't', event: { type: 'status', state: 'running' } },
      { at: 't', event: { type: 'tool_call', call_id: 'c', name: 'write_file', args: {}, summary: 'x.txt' } },
      { at: 't', event: { type: 'approval_request', approval_id: 'p', tool: 'write_file', args: {}, preview: '+hi' } },
    ];
    let state = 'waiting_approval';
    fake.on('agent_get', () => ({
      summary: { id: 'r1', objective: 'write', model: 'm', project_path: '/p', access: 'ask', state, steps: 0, tool_calls: 1, started_at: 't' },
      events,
      changed_files: [],
      meter: { stage: 'planned', stale: false, evidence: [] },
    }));
    fake.on('agent_approve', () => {
      events.push({ at: 't', event: { type: 'approval_resolved', approval_id: 'p', allowed: true } } as never);
      state = 'done';
      return null;
    });
    m = await mount(<RunPage runId="r1" />);
    expect(m.el.querySelectorAll('[data-testid="run-event"]')).toHaveLength(2);
    expect(m.el.querySelector('[data-testid="run-stage"]')?.getAttribute('data-stage')).toBe('planned');
    await act(async () => vi.advanceTimersByTime(RUN_POLL_MS));
    await flush();
    expect(fake.callsOf('agent_get')).toHaveLength(2);
    await click(m.el.querySelector('[data-testid="approval-allow"]'));
    expect(fake.callsOf('agent_approve')).toEqual([{ id: 'r1', approvalId: 'p', allow: true }]);
    const reads = fake.callsOf('agent_get').length;
    await act(async () => vi.advanceTimersByTime(5 * RUN_POLL_MS));
    await flush();
    expect(fake.callsOf('agent_get').length).toBeLessThanOrEqual(reads + 1);
    expect(m.el.querySelector('[data-testid="approval-allow"]')).toBeNull();
  });

  it('tells its state in words, a waiting approval and the final answer once, and a denial as the user sees it', async () => {
    const fake = fakeBridge();
    const answer = 'All **done**.';
    fake.on('agent_get', () => ({
      summary: { id: 'r1', objective: 'write', model: 'm', project_path: '/p', access: 'ask', state: 'waiting_approval', steps: 1, tool_calls: 1, started_at: 't' },
      events: [
        { at: 't', event: { type: 'tool_call', call_id: 'c', name: 'write_file', args: {}, summary: 'x.txt' } },
        { at: 't', event: { type: 'tool_result', call_id: 'c', ok: false, summary: 'The user denied this action. Do not retry it; choose another approach or finish.', output: '' } },
        { at: 't', event: { type: 'approval_request', approval_id: 'p', tool: 'write_file', args: {}, preview: '+secret line' } },
        { at: 't', event: { type: 'assistant_text', text: answer } },
        { at: 't', event: { type: 'done', summary: answer } },
      ],
      changed_files: [],
      meter: { stage: 'planned', stale: false, evidence: [] },
    }));
    m = await mount(<RunPage runId="r1" />);
    const text = m.el.textContent ?? '';
    expect(text).toContain('Waiting for you');
    expect(text).not.toContain('waiting_approval');
    expect(text).toContain('You denied this.');
    expect(text).not.toContain('Do not retry');
    expect(text.split('secret line')).toHaveLength(2);
    expect(m.el.querySelectorAll('[data-testid="run-log"] strong')).toHaveLength(1);
    expect([...m.el.querySelectorAll('[data-testid="run-event"]')].map((e) => e.getAttribute('data-type'))).toEqual(['tool_call', 'approval_request', 'assistant_text']);
  });

  describe('draws one card per approval, the result after it and no status once it ended', () => {
    const call = { type: 'tool_call', call_id: 'c', name: 'write_file', args: {}, summary: 'NOTES.md · 3 lines' };
    const ask = { type: 'approval_request', approval_id: 'p', tool: 'write_file', args: {}, preview: '+one' };
    const running = { type: 'status', state: 'running' };
    const waiting = { type: 'status', state: 'waiting_approval' };
    const wrote = { type: 'tool_result', call_id: 'c', ok: true, summary: 'Wrote NOTES.md (3 lines).', output: 'Wrote NOTES.md (3 lines).' };
    const denied = { type: 'tool_result', call_id: 'c', ok: false, summary: 'The user denied this action. Do not retry it.', output: '' };
    const answer = (allowed: boolean) => ({ type: 'approval_resolved', approval_id: 'p', allowed });
    const done = [{ type: 'done', summary: 'Finished.', steps: 2 }, { type: 'status', state: 'done' }, running];
    const cases: [string, string, AgentEvent[], string[]][] = [
      ['waiting', 'waiting_approval', [running, call, ask, waiting], ['write_file NOTES.md · 3 lines', 'Approval asked for write_fileWaiting for you']],
      [
        'allowed',
        'done',
        [running, call, ask, waiting, answer(true), running, wrote, ...done],
        ['write_file NOTES.md · 3 lines', 'Approval asked for write_fileAllowedDone Wrote NOTES.md (3 lines).Wrote NOTES.md (3 lines).', 'Finished.'],
      ],
      [
        'denied',
        'done',
        [running, call, ask, waiting, answer(false), running, denied, ...done],
        ['write_file NOTES.md · 3 lines', 'Approval asked for write_fileYou denied this.', 'Finished.'],
      ],
      ['stopped while waiting', 'stopped', [running, call, ask, waiting, { type: 'status', state: 'stopped' }, answer(false), running], ['write_file NOTES.md · 3 lines', 'Approval asked for write_fileYou denied this.', 'Stopped']],
    ];
    it.each(cases)('%s', async (_name, state, events, cards) => {
      const fake = fakeBridge();
      fake.on('agent_get', () => ({
        summary: { id: 'r1', objective: 'write', model: 'm', project_path: '/p', access: 'ask', state, steps: 1, tool_calls: 1, started_at: 't' },
        events: events.map((event) => ({ at: 't', event })),
        changed_files: [],
        meter: { stage: 'planned', stale: false, evidence: [] },
      }));
      m = await mount(<RunPage runId="r1" />);
      expect([...m.el.querySelectorAll('[data-testid="run-event"]')].map((e) => e.textContent?.trim())).toEqual(cards);
      expect(m.el.textContent).not.toMatch(/wants to run|`/);
      if (state === 'waiting_approval') expect(m.el.textContent).toContain('write_file asks to run');
    });
  });

  it('follows a run started here through its channel, which outlives the page', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    let channel: unknown;
    let state = 'running';
    const summary = () => ({ id: 'r7', objective: 'read', model: 'm', project_path: '/p', access: 'read_only', state, steps: 1, tool_calls: 1, started_at: 't' });
    fake.on('list_projects', []);
    fake.on('agent_harnesses', harnesses);
    fake.on('agent_start', (a) => {
      channel = a.onEvent;
      fake.send(channel, { type: 'status', state: 'running' });
      return 'r7';
    });
    fake.on('agent_get', () => ({ summary: summary(), events: [], changed_files: [], meter: { stage: 'planned', stale: false, evidence: [] } }));
    m = await mount(<LaunchPage />);
    await type(m.el.querySelector('[data-testid="agent-objective"]'), 'read');
    await click(m.el.querySelector('[data-testid="agent-start"]'));
    expect(window.location.search).toBe('?id=r7');
    m.unmount();

    m = await mount(<RunPage runId="r7" />);
    const reads = () => fake.callsOf('agent_get').length;
    expect(reads()).toBe(1);
    await act(async () => {
      fake.send(channel, { type: 'tool_call', call_id: 'c1', name: 'read_file', args: {}, summary: 'a.txt' });
      fake.send(channel, { type: 'assistant_text', text: 'Reading **a.txt**' });
    });
    const log = () => [...m!.el.querySelectorAll('[data-testid="run-event"]')].map((e) => e.getAttribute('data-type'));
    expect(log()).toEqual(['tool_call', 'assistant_text']);
    // Text and calls move no meter: nothing is read while the run works.
    await act(async () => vi.advanceTimersByTime(5 * RUN_POLL_MS));
    await flush();
    expect(reads()).toBe(1);

    m.unmount();
    m = undefined;
    fake.send(channel, { type: 'tool_result', call_id: 'c1', ok: true, summary: 'read 2 lines', output: 'hello' });
    fake.send(channel, { type: 'approval_request', approval_id: 'p1', tool: 'write_file', args: {}, preview: '+x' });
    m = await mount(<RunPage runId="r7" />);
    expect(log()).toEqual(['tool_call', 'assistant_text', 'approval_request']);
    expect(m.el.querySelector('[data-type="tool_call"] details')?.textContent).toContain('read 2 lines');
    expect(m.el.querySelectorAll('[data-testid="approval-allow"]')).toHaveLength(1);
    expect(m.el.querySelector('[data-testid="run-log"]')?.getAttribute('data-events')).toBe('5');

    // A final status reads the run's own answer once more, then nothing.
    state = 'done';
    const before = reads();
    await act(async () => {
      fake.send(channel, { type: 'approval_resolved', approval_id: 'p1', allowed: false });
      fake.send(channel, { type: 'status', state: 'done' });
    });
    await flush();
    expect(reads()).toBe(before + 1);
    expect(m.el.querySelector('[data-testid="approval-allow"]')).toBeNull();
    expect(m.el.querySelector('[data-testid="run-stop"]')).toBeNull();
    await act(async () => vi.advanceTimersByTime(5 * RUN_POLL_MS));
    await flush();
    expect(reads()).toBe(before + 1);
  });

  it('follows up with the chosen agent and removes its copy, forced only after the warning', async () => {
    const fake = fakeBridge();
    fake.on('agent_get', {
      summary: { id: 'r1', objective: 'write', model: 'm', project_path: '/p', access: 'ask', state: 'done', steps: 1, tool_calls: 0, started_at: 't' },
      events: [],
      changed_files: ['x.txt'],
      meter: { stage: 'changed', stale: false, evidence: [] },
    });
    fake.on('thread_info', { branch: 'zq/write-1', root: '/data/threads/r1', removed: false });
    fake.on('thread_remove', (a) =>
      a.force
        ? { removed: true, dirty: false, message: 'Copy removed. The branch zq/write-1 is still in your repository.' }
        : { removed: false, dirty: true, message: 'This copy has unshipped changes: ship them or undo them first.' },
    );
    fake.on('agent_follow_up', 'r2');
    m = await mount(<RunPage runId="r1" />);
    await click(button(m.el, 'Remove copy'));
    expect(m.el.textContent).toContain('This copy has unshipped changes: ship them or undo them first.');
    await click(button(m.el, 'Remove anyway'));
    expect(fake.callsOf('thread_remove')).toEqual([
      { runId: 'r1', force: false },
      { runId: 'r1', force: true },
    ]);
    await type(m.el.querySelector('input[aria-label="Follow-up request"]'), 'make it blue');
    const agent = m.el.querySelector('select[aria-label="Agent of the follow-up"]') as HTMLSelectElement;
    await act(async () => {
      agent.value = 'claude';
      agent.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(button(m.el, 'Ask for changes'));
    expect(fake.callsOf('agent_follow_up')).toEqual([{ id: 'r1', instruction: 'make it blue', harness: 'claude' }]);
    expect(window.location.search).toBe('?id=r2');
  });

  it.each([
    ['the only project', [{ id: '1', name: 'one', path: '/one', added_at: '' }], '', '/one'],
    ['none of two', [{ id: '1', name: 'one', path: '/one', added_at: '' }, { id: '2', name: 'two', path: '/two', added_at: '' }], '', ''],
    ['no project', [], '', ''],
    ['the project it was opened for', [{ id: '1', name: 'one', path: '/one', added_at: '' }], '/other', '/other'],
  ])('chooses %s', async (_name, projects, asked, chosen) => {
    const fake = fakeBridge();
    fake.on('list_projects', projects);
    fake.on('agent_harnesses', harnesses);
    window.history.replaceState(null, '', asked ? `/agents/new?project=${encodeURIComponent(asked)}` : '/agents/new');
    m = await mount(<LaunchPage />);
    expect(m.el.querySelector<HTMLInputElement>('input[list="launch-projects"]')!.value).toBe(chosen);
    await click(m.el.querySelector('[data-testid="agent-start"]'));
    expect(fake.callsOf('agent_start')[0]?.config).toMatchObject({ project_path: chosen });
  });

  it('shows a refused start verbatim', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    fake.on('agent_harnesses', harnesses);
    fake.on('agent_start', () => {
      throw 'Describe what the agent should do.';
    });
    m = await mount(<LaunchPage />);
    await type(m.el.querySelector('[data-testid="agent-objective"]'), ' ');
    await click(m.el.querySelector('[data-testid="agent-start"]'));
    expect(fake.callsOf('agent_start')[0].config).toMatchObject({ objective: ' ', access: 'ask' });
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Describe what the agent should do.');
    expect(fake.openChannels()).toBe(0);
  });

  it('starts a run with the tool servers, skills, collections and image model ticked', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    fake.on('agent_harnesses', harnesses);
    fake.on('skills_list', {
      skills: [{ id: 's1', name: 'alpha', description: 'A', dir: '/s/alpha', source: 'own' }],
      include_claude: true,
      vessric_dir: '/s',
      claude_dir: '/c',
    });
    fake.on('library_list_collections', [{ id: 'c1', name: 'Docs', created_at: '', embed_model: 'e', dim: 3, indexed_at: null }]);
    fake.on('image_models', [
      { id: 'p::m', model: 'm', label: 'M', provider_id: 'p', provider_name: 'P', supports_edit: false, aspect_ratios: [], local: false },
    ]);
    fake.on('agent_start', 'r9');
    m = await mount(<LaunchPage />);
    await type(m.el.querySelector('[data-testid="agent-objective"]'), 'draw it');
    const tools = m.el.querySelector('[data-testid="run-tools"]')!;
    await click(tools.querySelector('input[type=checkbox]'));
    await click(tools.querySelector('[data-skill="alpha"]'));
    await click(tools.querySelector('[data-collection="c1"]'));
    const select = tools.querySelector('select[aria-label="Image model"]') as HTMLSelectElement;
    await act(async () => {
      select.value = 'p::m';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(m.el.querySelector('[data-testid="agent-start"]'));
    expect(fake.callsOf('agent_start')[0].config).toMatchObject({
      objective: 'draw it',
      mcp: true,
      skills: ['alpha'],
      library: { collections: ['c1'] },
      image_model: 'p::m',
    });
  });

  it('starts an external harness with a choice the core accepts and keeps the form on a refusal', async () => {
    const fake = fakeBridge();
    fake.on('list_projects', []);
    fake.on('agent_harnesses', harnesses);
    fake.on('agent_check_signin', { signed_in: true, detail: 'Logged in as someone' });
    fake.on('agent_start', () => {
      throw 'Claude Code is not signed in.';
    });
    fake.on('list_all_models', []);
    fake.on('ziruvevir_pick', null);
    m = await mount(<LaunchPage />);
    const codex = m.el.querySelector('[data-harness="codex"] input') as HTMLInputElement;
    expect(codex.disabled).toBe(true);
    await click(m.el.querySelector('[data-harness="claude"] input'));
    expect(fake.callsOf('agent_check_signin')).toEqual([{ harness: 'claude' }]);
    expect(m.el.querySelector('[data-testid="signin-detail"]')?.textContent).toBe('Logged in as someone');
    expect((m.el.querySelector('[data-access="ask"] input') as HTMLInputElement).disabled).toBe(true);

    const picker = m.el.querySelector('[data-testid="launch-model"]') as HTMLSelectElement;
    await act(async () => {
      picker.value = picker.options[picker.options.length - 1].value;
      picker.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type(m.el.querySelector('[data-testid="launch-model-other"]'), 'openai::gpt');
    const start = m.el.querySelector('[data-testid="agent-start"]') as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(m.el.querySelector('[data-testid="start-refusal"]')?.textContent).toContain('not a cloud provider');
    await type(m.el.querySelector('[data-testid="launch-model-other"]'), '');
    await type(m.el.querySelector('[data-testid="agent-objective"]'), 'fix it');
    await click(start);
    expect(fake.callsOf('agent_start')[0].config).toMatchObject({ harness: 'claude', access: 'read_only', web: false, objective: 'fix it' });
    expect(m.el.querySelector('[role="alert"]')?.textContent).toBe('Claude Code is not signed in.');
    expect((m.el.querySelector('[data-testid="agent-objective"]') as HTMLTextAreaElement).value).toBe('fix it');
  });

  it('sets launch notes apart, warns beside undo and opens SHIP, preview and the eval task for the run', async () => {
    const fake = fakeBridge();
    const events = [
      { at: 't', event: { type: 'note', text: 'Launching Claude Code in /p' } },
      { at: 't', event: { type: 'note', text: NOT_CHECKPOINTED } },
      { at: 't', event: { type: 'note', text: 'the program said hello' } },
      {
        at: 't',
        event: {
          type: 'context',
          items: [
            { kind: 'objective', name: 'Objective', detail: '', tokens: 50 },
            { kind: 'env', name: 'Environment', detail: 'set: A_KEY (names only); cleared: B', tokens: 0 },
          ],
          total: 50,
          window: 1000,
          note: 'estimated',
        },
      },
      { at: 't', event: { type: 'status', state: 'done' } },
    ];
    fake.on('agent_get', {
      summary: { id: 'r1', objective: 'write', model: '', project_path: '/p', access: 'auto', state: 'done', steps: 0, tool_calls: 0, started_at: 't' },
      events,
      changed_files: [],
      meter: { stage: 'planned', stale: false, evidence: [] },
    });
    fake.on('ship_is_repo', true);
    fake.on('ship_info', () => new Promise(() => {}));
    fake.on('eval_task_prefill', () => new Promise(() => {}));
    fake.on('eval_task_project_files', []);
    m = await mount(<RunPage runId="r1" />);
    expect(m.el.querySelector('[data-testid="launch-notes"]')?.textContent).toBe('Launching Claude Code in /p');
    const shown = [...m.el.querySelectorAll('[data-testid="run-event"]')].map((e) => e.textContent);
    expect(shown).toContain('the program said hello');
    expect(shown.some((t) => t?.includes('Launching'))).toBe(false);
    expect(m.el.querySelector('[data-testid="not-checkpointed"]')).not.toBeNull();
    expect(m.el.querySelector('[data-testid="context-env"]')?.textContent).toContain('A_KEY');
    expect(fake.callsOf('ship_is_repo')).toEqual([{ projectPath: '/p' }]);

    await click(button(m.el, 'Ship'));
    expect(fake.callsOf('ship_info')[0].source).toMatchObject({ project_path: '/p', run_id: 'r1' });
    await click(button(m.el, 'Make an eval task'));
    expect(fake.callsOf('eval_task_prefill')).toEqual([{ id: 'r1' }]);
    expect(m.el.querySelector('.ship-dialog')).toBeNull();
  });
});

describe('timeline', () => {
  const step = (index: number, kind: FlightStep['kind'], offset: number, more: Partial<FlightStep> = {}): FlightStep => ({
    index,
    seq: index,
    at: 't',
    offset_ms: offset,
    kind,
    label: `${kind} ${index}`,
    ok: null,
    duration_ms: null,
    files_so_far: 0,
    input_tokens_so_far: 10 * index,
    output_tokens_so_far: 0,
    cost_so_far: null,
    stage: 'planned',
    detail: null,
    ...more,
  });

  it('draws tool steps as bars of their length and marks the first failure and the slowest call', async () => {
    const fake = fakeBridge();
    fake.on('agent_flight', {
      steps: [
        step(0, 'text', 0, { label: 'Wrote `NOTES.md`' }),
        step(1, 'tool', 1000, { ok: true, duration_ms: 4000, detail: 'wrote 3 lines' }),
        step(2, 'tool', 5000, { ok: false, duration_ms: 1000 }),
        step(3, 'tool', 6000),
        step(4, 'done', 8000, { files_so_far: 1, stage: 'changed' }),
      ],
      started_at: 't',
      duration_ms: 8000,
      first_failure: 2,
      slowest: 1,
      totals: { tool_calls: 3, failed_tools: 1, files: 1, input_tokens: 40, output_tokens: 5, cost: 0.5, cost_partial: true },
    } satisfies Flight);
    m = await mount(<FlightPage runId="r1" />);
    expect(fake.callsOf('agent_flight')).toEqual([{ id: 'r1' }]);
    const steps = [...m.el.querySelectorAll('svg [data-testid="flight-step"]')];
    expect(steps.map((s) => s.getAttribute('data-kind'))).toEqual(['text', 'tool', 'tool', 'tool', 'done']);
    expect(steps[0].querySelector('.flight-label')?.textContent).toBe('Wrote NOTES.md');
    const bars = steps.map((s) => s.querySelector('.flight-bar'));
    // Only calls with a result have a bar; the longer call has the longer one.
    expect(bars.map((b) => b !== null)).toEqual([false, true, true, false, false]);
    expect(Number(bars[1]!.getAttribute('width'))).toBeCloseTo(4 * Number(bars[2]!.getAttribute('width')));
    expect(Number(bars[2]!.getAttribute('x'))).toBeGreaterThan(Number(bars[1]!.getAttribute('x')));
    expect(steps[2].getAttribute('data-first-failure')).toBe('true');
    expect(steps[2].querySelector('.flight-cross')).not.toBeNull();
    expect(steps[2].textContent).toContain('first failure');
    expect(steps[1].getAttribute('data-slowest')).toBe('true');
    expect(steps[1].textContent).toContain('slowest');
    expect(steps[4].textContent).toContain('1 file');
    expect(m.el.querySelector('[data-testid="flight-totals"]')?.textContent).toBe(
      '5 steps in 8.0 s · 3 tool calls (1 failed) · 1 file · 40 tokens in / 5 out · cost $0.5000 (partial)',
    );
    await act(async () => steps[1].dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(m.el.querySelector('[data-testid="flight-detail"]')?.textContent).toContain('wrote 3 lines');
  });

  it('puts round ticks on the axis', () => {
    expect(ticks(8000)).toEqual([0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000]);
    expect(ticks(45)).toEqual([0, 10, 20, 30, 40]);
  });
});
