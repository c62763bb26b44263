import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { button, click, deferred, fakeBridge, mount, type Mounted } from '../test/harness';
import { ContextPicture, LaunchNotes, splitNotes, UndoWarning } from './ExternalRun';
import { choiceRefusal, envNames, fitChoice, NOT_CHECKPOINTED, type HarnessId, type HarnessInfo, type SignIn, type StartChoice } from './harness';
import { HarnessChoice, NOT_INSTALLED } from './HarnessChoice';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

const base: StartChoice = { harness: 'vessric', access: 'ask', model: '', web: false };

describe('start choices', () => {
  it.each<[string, Partial<StartChoice>, string | null]>([
    ['the built-in agent may ask', {}, null],
    ['an external one may not', { harness: 'codex' }, 'Codex cannot ask for approval while it runs. Choose Read only or Auto-approve edits.'],
    ['Gemini takes no model', { harness: 'gemini', access: 'auto', model: 'qwen3:8b' }, 'Gemini CLI runs on your signed-in Google account only; it cannot be routed to a local model. Leave the model empty.'],
    ['no cloud model outside', { harness: 'claude', access: 'read_only', model: 'or::gpt-5' }, "Claude Code can only be routed to a local Ollama model, not a cloud provider's model."],
    ['a cloud model inside', { model: 'or::gpt-5', access: 'auto' }, null],
    ['no web with a local model', { harness: 'codex', access: 'read_only', model: 'qwen3:8b', web: true }, 'Web access needs the signed-in account: a local model has no web tools'],
    ['web on the account', { harness: 'codex', access: 'read_only', web: true }, null],
    ['no web for Cursor', { harness: 'cursor', access: 'auto', web: true }, "Cursor's own web search can't be turned off"],
    ['no web for Antigravity', { harness: 'antigravity', access: 'auto', web: true }, "Antigravity's own web tools can't be turned off"],
    ['web for Grok', { harness: 'grok', access: 'auto', web: true }, null],
  ])('%s', (_n, patch, refusal) => {
    const c = { ...base, ...patch };
    expect(choiceRefusal(c)).toBe(refusal);
    expect(choiceRefusal(fitChoice(c))).toBeNull();
  });

  it('keeps what a new harness accepts', () => {
    expect(fitChoice({ harness: 'claude', access: 'ask', model: 'qwen3:8b', web: true })).toEqual({ harness: 'claude', access: 'read_only', model: 'qwen3:8b', web: false });
    expect(fitChoice({ harness: 'grok', access: 'auto', model: 'grok-4', web: true })).toEqual({ harness: 'grok', access: 'auto', model: 'grok-4', web: true });
  });
});

const ids: HarnessId[] = ['vessric', 'claude', 'codex', 'gemini', 'cursor', 'opencode', 'grok', 'antigravity'];
const names = ['Corvanthis', 'Claude Code', 'Codex', 'Gemini CLI', 'Cursor', 'OpenCode', 'Grok', 'Antigravity'];
const onlyCodex: HarnessInfo[] = ids.map((h, i) => ({
  harness: h, name: names[i], installed: h === 'vessric' || h === 'codex', path: h === 'codex' ? '/t/bin/codex' : null,
}));

function Form() {
  const [c, setC] = useState<StartChoice>(base);
  return (
    <>
      <HarnessChoice choice={c} onChange={setC} />
      <output data-testid="choice">{JSON.stringify(c)}</output>
    </>
  );
}

describe('harness choice', () => {
  it('lists every harness, marks missing programs, and shows the sign-in of a chosen one', async () => {
    const fake = fakeBridge();
    fake.on('agent_harnesses', onlyCodex);
    const answer = deferred<SignIn>();
    fake.on('agent_check_signin', () => answer.promise);
    m = await mount(<Form />);
    const rows = [...m.el.querySelectorAll('[data-testid=harness]')];
    expect(rows.map((r) => r.textContent?.replace(NOT_INSTALLED, ''))).toEqual(names);
    expect(rows.filter((r) => r.textContent?.includes(NOT_INSTALLED))).toHaveLength(6);
    expect(rows.filter((r) => (r.querySelector('input') as HTMLInputElement).disabled)).toHaveLength(6);
    expect(rows[2].getAttribute('title')).toBe('/t/bin/codex');
    expect(fake.callsOf('agent_check_signin')).toEqual([]);

    await click(rows[2].querySelector('input'));
    expect(fake.callsOf('agent_check_signin')).toEqual([{ harness: 'codex' }]);
    expect(m.el.querySelector('[data-testid=signin-checking]')).not.toBeNull();
    // Ask is gone for an external agent.
    expect(JSON.parse(m.el.querySelector('[data-testid=choice]')!.textContent!).access).toBe('read_only');
    expect((m.el.querySelector('[data-access=ask] input') as HTMLInputElement).disabled).toBe(true);
    await act(async () => answer.resolve({ harness: 'codex', signed_in: true, detail: 'Logged in using ChatGPT' }));
    expect(m.el.querySelector('[data-testid=signin]')?.textContent).toContain('Signed in');
    expect(m.el.querySelector('[data-testid=signin-detail]')?.textContent).toBe('Logged in using ChatGPT');

    fake.on('agent_check_signin', () => {
      throw 'Codex did not answer within 10 seconds.';
    });
    await click(button(m.el, 'Check again'));
    expect(m.el.querySelector('[data-testid=signin-detail]')?.textContent).toBe('Codex did not answer within 10 seconds.');
  });
});

describe('external run view', () => {
  const context = {
    type: 'context' as const,
    items: [
      { kind: 'objective', name: 'Objective', detail: 'Fix it', tokens: 2048 },
      { kind: 'flags', name: 'Flags', detail: '--print --verbose --output-format stream-json', tokens: 0 },
      { kind: 'env', name: 'Environment', detail: 'set: ANTHROPIC_BASE_URL, ANTHROPIC_MODEL (names only); cleared: ANTHROPIC_API_KEY', tokens: 0 },
    ],
    total: 2048,
    window: 8192,
    note: 'Claude Code adds its own system prompt, tools and project instructions; they are not counted here.',
  };

  it('draws the objective against the window with the flags and environment names', async () => {
    m = await mount(<ContextPicture event={context} />);
    expect(m.el.textContent).toContain('2,048 tokens of 8,192 (25.0%)');
    expect((m.el.querySelector('.ctx-fill') as HTMLElement).style.width).toBe('25%');
    expect(m.el.querySelector('[data-testid=context-env]')?.textContent).toBe('Set: ANTHROPIC_BASE_URLANTHROPIC_MODELCleared: ANTHROPIC_API_KEY');
    m.unmount();
    m = await mount(<ContextPicture event={{ ...context, window: null, items: context.items.slice(0, 2) }} />);
    expect(m.el.querySelector('[role=meter]')).toBeNull();
    expect(m.el.textContent).toContain('window unknown');
  });

  it('reads environment names', () => {
    expect(envNames('cleared: CURSOR_API_KEY')).toEqual({ set: [], cleared: ['CURSOR_API_KEY'] });
    expect(envNames('set: A (names only)')).toEqual({ set: ['A'], cleared: [] });
  });

  it('sets the launch notes apart and warns beside undo', async () => {
    const notes = [
      'Launching Claude Code · Using your signed-in Claude Code account. ☁ Project content may be sent to Anthropic and use your plan\'s usage.',
      NOT_CHECKPOINTED,
      '🌐 WEB ACCESS on: Claude Code may read web pages. Each page it fetches appears as a step below; page text is untrusted.',
      'MCP servers passed to Claude Code (trusted only): files',
      'Library search skipped: the Ollama endpoint is not set, so documents cannot be searched.',
      'Claude Code: session started',
    ];
    expect(splitNotes(notes).program).toEqual(['Claude Code: session started']);
    m = await mount(
      <>
        <LaunchNotes notes={notes} />
        <UndoWarning notes={notes} />
      </>,
    );
    expect([...m.el.querySelectorAll('[data-testid=launch-notes] li')].map((l) => l.getAttribute('data-kind'))).toEqual(['launch', 'web', 'tools', 'library']);
    expect(m.el.querySelector('[data-testid=not-checkpointed]')?.textContent).toContain(NOT_CHECKPOINTED);
  });
});
