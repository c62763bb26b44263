import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { applyArenaEvent, arenaRecord, arenaRun, keptModels, startArena } from './arena';
import { ArenaPage } from './ArenaPage';
import { ideas, parseIdea } from './ideas';
import { IdeasPage } from './IdeasPage';
import { LabPage } from './LabPage';
import { probeRun } from './lab';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  arenaRun.set(null);
  probeRun.set(null);
  ideas.set({ roll: null, locked: [false, false, false], model: '', gen: null });
});

const models = [
  { id: 'qwen3:8b', label: 'qwen3:8b', source: 'local' },
  { id: 'llama3:8b', label: 'llama3:8b', source: 'local' },
  { id: 'or::gpt-5', label: 'gpt-5', source: 'cloud' },
];

describe('model arena', () => {
  it('streams panes by index and builds the log record with each state', () => {
    fakeBridge().on('arena_run', () => new Promise(() => {}));
    expect(keptModels([' a ', '', 'b', 'c'])).toEqual(['a', 'b', 'c']);
    startArena([' a ', '', 'b', 'c'], 'Hi');
    const apply = (ev: Parameters<typeof applyArenaEvent>[1]) => arenaRun.set((r) => applyArenaEvent(r!, ev));
    apply({ type: 'start', index: 0, model: 'a' });
    apply({ type: 'token', index: 0, text: 'Hello ' });
    apply({ type: 'token', index: 0, text: 'there' });
    apply({ type: 'done', index: 0, seconds: 1.5, tokens_per_second: 20, tokens: 30, first_token: 0.2 });
    apply({ type: 'start', index: 1, model: 'b' });
    apply({ type: 'error', index: 1, message: 'Model b is not installed.' });
    apply({ type: 'start', index: 2, model: 'c' });
    apply({ type: 'token', index: 2, text: 'Par' });
    arenaRun.set((r) => ({ ...r!, cancelling: true }));
    apply({ type: 'done', index: 2, seconds: 0.4, tokens_per_second: 5, tokens: 2, first_token: 0.1 });
    apply({ type: 'finished', cancelled: true });
    expect(arenaRecord(arenaRun.get()!, 'a', new Date('2026-03-14T09:15:02.417Z'), 'id-1')).toEqual({
      id: 'id-1',
      at: '2026-03-14T09:15:02.417Z',
      prompt: 'Hi',
      entries: [
        { model: 'a', text: 'Hello there', state: 'done', seconds: 1.5, tokens_per_second: 20 },
        { model: 'b', text: 'Model b is not installed.', state: 'error', seconds: 0, tokens_per_second: 0 },
        { model: 'c', text: 'Par', state: 'cancelled', seconds: 0.4, tokens_per_second: 5 },
      ],
      winner: 'a',
    });
  });

  it('runs from the page, picks a winner, saves and deletes from the log', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', models);
    let log: unknown[] = [];
    fake.on('arena_log', () => log);
    fake.on('arena_log_save', (a) => (log = [a.record, ...log]));
    fake.on('arena_log_delete', (a) => (log = a.id ? log.filter((r) => (r as { id: string }).id !== a.id) : []));
    fake.on('arena_run', (a, f) => {
      f.send(a.onEvent, { type: 'start', index: 0, model: 'qwen3:8b' });
      f.send(a.onEvent, { type: 'token', index: 0, text: '**Bold** answer' });
      f.send(a.onEvent, { type: 'done', index: 0, seconds: 1, tokens_per_second: 12, tokens: 12, first_token: 0.3 });
      f.send(a.onEvent, { type: 'start', index: 1, model: 'llama3:8b' });
      f.send(a.onEvent, { type: 'done', index: 1, seconds: 2, tokens_per_second: 6, tokens: 12, first_token: 0.5 });
      f.send(a.onEvent, { type: 'finished', cancelled: false });
      return null;
    });
    m = await mount(<ArenaPage />);
    await type(m.el.querySelector('[data-testid=arena-prompt]'), 'Say hi');
    await click(m.el.querySelector('[data-model="qwen3:8b"]'));
    await click(m.el.querySelector('[data-model="llama3:8b"]'));
    await click(button(m.el, 'Run'));
    expect(fake.callsOf('arena_run')[0]).toMatchObject({ models: ['qwen3:8b', 'llama3:8b'], prompt: 'Say hi' });
    const panes = m.el.querySelectorAll('[data-testid=arena-pane]');
    expect(panes[0].querySelector('.md strong')?.textContent).toBe('Bold');
    expect(panes[1].querySelector('[data-testid=pane-stats]')?.textContent).toBe('2.0 s · 6.0 tok/s · 12 tokens · first token 0.50 s');
    await click(panes[1].querySelector('input[type=radio]'));
    await click(button(m.el, 'Save'));
    const saved = fake.callsOf('arena_log_save')[0].record as { winner: string; entries: { state: string }[] };
    expect(saved.winner).toBe('llama3:8b');
    expect(saved.entries.map((e) => e.state)).toEqual(['done', 'done']);
    expect(m.el.querySelectorAll('[data-testid=arena-log] li')).toHaveLength(1);
    await click(button(m.el.querySelector('[data-testid=arena-log] li') as HTMLElement, 'Delete'));
    await click(button(m.el.querySelector('[role=alertdialog]') as HTMLElement, 'Delete'));
    expect(fake.callsOf('arena_log_delete')[0]).toEqual({ id: (saved as unknown as { id: string }).id });
  });
});

describe('ideas', () => {
  const card = 'Sure!\nTITLE: Odds Oracle\nPITCH: Offline odds on your phone.\nHOW IT WORKS:\n- Reads odds\n- Caches them\n* Shows them\nFIRST STEP: Build the parser.';

  it.each<[string, string, ReturnType<typeof parseIdea>]>([
    ['the asked format, after a preamble', card, { title: 'Odds Oracle', pitch: 'Offline odds on your phone.', how: ['Reads odds', 'Caches them', 'Shows them'], first: 'Build the parser.' }],
    ['bold labels', '**TITLE:** X\n**PITCH:** Y\n**HOW IT WORKS:**\n- z\n**FIRST STEP:** w', { title: 'X', pitch: 'Y', how: ['z'], first: 'w' }],
    ['no steps', 'TITLE: X\nPITCH: Y\nHOW IT WORKS:\nFIRST STEP: w', null],
    ['stray text inside', 'TITLE: X\nPITCH: Y\nsomething else\nHOW IT WORKS:\n- a\nFIRST STEP: w', null],
    ['plain prose', 'Just an idea about cats.', null],
  ])('%s', (_n, text, want) => {
    expect(parseIdea(text)).toEqual(want);
  });

  it('rolls the seed, locks a reel and lays a generated idea out as a card', async () => {
    const fake = fakeBridge();
    fake.on('idea_reels', { names: ['DOMAIN', 'TWIST', 'CONSTRAINT'], reels: [['cats', 'sports betting odds'], ['fully offline', 'multiplayer'], ['works on a phone', 'no login']] });
    fake.on('list_all_models', models);
    fake.on('idea_roll', (a) => {
      const locked = (a.locked as (string | null)[]) ?? [];
      return { seed: a.seed === '0' ? '0' : 'ABCDEF12', picks: [locked[0] ?? (a.seed === '0' ? 'sports betting odds' : 'cats'), 'fully offline', 'works on a phone'] };
    });
    fake.on('idea_generate', (a, f) => {
      f.send(a.onEvent, { type: 'token', text: card.slice(0, 20) });
      f.send(a.onEvent, { type: 'token', text: card.slice(20) });
      f.send(a.onEvent, { type: 'done', metrics: {} });
      return null;
    });
    m = await mount(<IdeasPage />);
    await type(m.el.querySelector('[data-testid=idea-seed]'), '0');
    await click(button(m.el, 'Roll'));
    expect(fake.callsOf('idea_roll')[0]).toEqual({ seed: '0', locked: [null, null, null] });
    expect([...m.el.querySelectorAll('[data-testid=pick]')].map((p) => p.textContent)).toEqual(['sports betting odds', 'fully offline', 'works on a phone']);
    await click(m.el.querySelector('[aria-label="Lock DOMAIN"]'));
    await type(m.el.querySelector('[data-testid=idea-seed]'), '');
    await click(button(m.el, 'Roll'));
    expect(fake.callsOf('idea_roll')[1]).toEqual({ seed: null, locked: ['sports betting odds', null, null] });
    expect((m.el.querySelector('[data-testid=idea-seed]') as HTMLInputElement).value).toBe('ABCDEF12');

    await click(button(m.el, 'Generate'));
    expect(fake.callsOf('idea_generate')[0]).toMatchObject({ req: { model: 'qwen3:8b', picks: ['sports betting odds', 'fully offline', 'works on a phone'] } });
    await act(async () => await new Promise((r) => setTimeout(r, 30)));
    await flush();
    expect(m.el.querySelector('[data-testid=idea-card] h2')?.textContent).toBe('Odds Oracle');
    expect(m.el.querySelectorAll('[data-testid=idea-card] li')).toHaveLength(3);
  });
});

describe('model lab', () => {
  it('probes the chosen models with progress and shows the grades, chart and recommendation', async () => {
    const fake = fakeBridge();
    fake.on('list_all_models', models);
    const result = { tool_call: 'native', tokens_per_second: 42.5, first_token: 0.8, context: 4096, tested: '2026-03-14T09:15:02Z', grade: 'A' };
    let results: Record<string, unknown> = {};
    fake.on('lab_snapshot', () => ({ results, history: Object.entries(results).map(([model, r]) => ({ model, result: r })) }));
    fake.on('lab_best_agent_model', (a) => (a.names as string[])[0] ?? null);
    let send: ((ev: unknown) => void) | null = null;
    fake.on('lab_run', (a, f) => new Promise((resolve) => {
      send = (ev) => {
        f.send(a.onEvent, ev);
        if ((ev as { type: string }).type === 'finished') resolve(null);
      };
    }));
    m = await mount(<LabPage />);
    expect(m.el.querySelector('[data-testid=best-model]')?.textContent).toBe('Recommended agent model: qwen3:8b');
    expect(fake.callsOf('lab_best_agent_model')[0]).toEqual({ names: ['qwen3:8b', 'llama3:8b'], preferred: [] });
    await click(m.el.querySelector('[data-model="qwen3:8b"]'));
    await click(m.el.querySelector('[data-model="or::gpt-5"]'));
    await click(button(m.el, 'Probe'));
    expect(fake.callsOf('lab_run')[0]).toMatchObject({ models: ['qwen3:8b', 'or::gpt-5'] });
    await act(async () => send!({ type: 'started', model: 'qwen3:8b', index: 0, total: 2 }));
    expect(m.el.querySelector('[data-testid=probe-progress]')?.textContent).toContain('Probing 1 of 2');
    results = { 'qwen3:8b': result };
    await act(async () => send!({ type: 'result', model: 'qwen3:8b', result }));
    await act(async () => send!({ type: 'started', model: 'or::gpt-5', index: 1, total: 2 }));
    await act(async () => send!({ type: 'failed', model: 'or::gpt-5', error: 'OR took too long to answer.' }));
    await act(async () => send!({ type: 'finished', cancelled: false }));
    await flush();
    const progress = m.el.querySelector('[data-testid=probe-progress]')!.textContent;
    expect(progress).toContain('Finished.');
    expect(progress).toContain('OR took too long to answer.');
    expect(m.el.querySelector('[data-testid=grades] [data-model="qwen3:8b"] [data-testid=grade]')?.textContent).toBe('A');
    expect(m.el.querySelector('[data-testid=speed-chart] rect.grade-A')).not.toBeNull();
  });
});
