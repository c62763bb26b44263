import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { button, click, deferred, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { argumentsSkeleton, draftOf, fieldOf, MASK, parseArguments, serverInput, type ServerView, type ToolView } from './logic';
import { ToolServersPage } from './ToolServersPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  vi.useRealTimers();
});

const echo: ToolView = {
  name: 'echo',
  description: 'Echoes back the input',
  schema_summary: 'message:string*',
  input_schema: { type: 'object', properties: { message: { type: 'string' } }, required: ['message'] },
};

function row(patch: Partial<ServerView> = {}): ServerView {
  return {
    name: 'everything', command: 'node', args: ['dist/index.js', 'stdio'], env_keys: ['TOKEN'], enabled: true, trusted: false,
    status: 'idle', info: '', error: null, tools: [], log: [], ...patch,
  };
}

const paths = { config: '/h/.corvanthis/mcp.json', claude_desktop: '/h/Library/Application Support/Claude/claude_desktop_config.json', claude_code: '/h/.claude.json' };

function setup(rows: ServerView[]) {
  const fake = fakeBridge();
  let current = rows;
  fake.on('mcp_list', () => structuredClone(current));
  fake.on('mcp_paths', paths);
  return { fake, set: (next: ServerView[]) => (current = next) };
}

const rowOf = (name: string) => m!.el.querySelector(`[data-testid=server-row][data-name="${name}"]`) as HTMLElement;
const statusOf = (name: string) => rowOf(name).querySelector('[data-testid=server-status]')?.textContent;

describe('server form values', () => {
  it('keeps masked values, sends the rename inside the server and drops blank lines and keys', () => {
    const d = draftOf(row({ name: 'files', env_keys: ['TOKEN', 'HOST'] }));
    expect(d.env).toEqual([{ key: 'TOKEN', value: MASK }, { key: 'HOST', value: MASK }]);
    const input = serverInput({ ...d, name: 'docs', args: 'a\n  \nb c\n', env: [...d.env.slice(0, 1), { key: 'HOST', value: 'x' }, { key: '  ', value: 'y' }] });
    expect(input).toEqual({ name: 'docs', command: 'node', args: ['a', 'b c'], env: { TOKEN: MASK, HOST: 'x' }, original: 'files' });
    expect('original' in serverInput({ ...d, original: null })).toBe(false);
  });

  it.each([
    ['Name is required.', 'name'],
    ['Name may only use letters, digits, - and _.', 'name'],
    ['A server with that name already exists.', 'name'],
    ['Command is required.', 'command'],
    ['Could not write /h/.corvanthis/mcp.json: disk full', 'form'],
  ])('puts "%s" at the %s field', (sentence, field) => {
    expect(fieldOf(sentence)).toBe(field);
  });

  it('starts call arguments from the required properties and checks them before sending', () => {
    expect(JSON.parse(argumentsSkeleton({ properties: { a: { type: 'integer' }, b: { type: ['string', 'null'] }, c: { type: 'boolean' }, d: { enum: ['x'] } }, required: ['a', 'b', 'd', 'zz'] }))).toEqual({ a: 0, b: '', d: 'x', zz: null });
    expect(argumentsSkeleton(null)).toBe('{}');
    expect(parseArguments('{"message":"hi"}')).toEqual({ ok: true, value: { message: 'hi' } });
    expect(parseArguments('  ')).toEqual({ ok: true, value: {} });
    expect(parseArguments('[1]')).toEqual({ ok: false, error: 'The arguments must be a JSON object.' });
    const bad = parseArguments('{"message": hi}');
    expect(bad.ok).toBe(false);
    expect(!bad.ok && bad.error).toMatch(/^The arguments are not valid JSON: /);
  });
});

describe('tool servers page', () => {
  it('connects, calls a tool, refuses bad JSON without a call and disconnects', async () => {
    const { fake, set } = setup([row()]);
    const ok = row({ status: 'ok', info: 'mcp-servers/everything 2.0.0', tools: [echo], log: ['started'] });
    fake.on('mcp_connect', () => (set([ok]), ok));
    fake.on('mcp_call_tool', (a) => ({ text: `Echo: ${(a.arguments as { message: string }).message}`, is_error: false }));
    fake.on('mcp_disconnect', () => (set([row({ info: ok.info, log: ['started', 'stopped'] })]), null));
    m = await mount(<ToolServersPage />);
    expect(statusOf('everything')).toBe('idle');
    expect(rowOf('everything').textContent).toContain('Environment: TOKEN');
    expect(m.el.querySelector('[data-testid=mcp-paths]')?.textContent).toContain('/h/.claude.json');

    await click(button(rowOf('everything'), 'Connect'));
    expect(statusOf('everything')).toBe('ok');
    expect(rowOf('everything').textContent).toContain('mcp-servers/everything 2.0.0');
    expect(rowOf('everything').querySelector('[data-testid=tool-count]')?.textContent).toBe('1 tool');
    await click(rowOf('everything').querySelector('[data-tool=echo]'));
    const args = rowOf('everything').querySelector('[data-testid=tool-arguments]') as HTMLTextAreaElement;
    expect(JSON.parse(args.value)).toEqual({ message: '' });

    await type(args, '{"message": hi');
    await click(button(rowOf('everything'), 'Call'));
    expect(fake.callsOf('mcp_call_tool')).toEqual([]);
    expect(rowOf('everything').querySelector('[data-testid=arguments-error]')?.textContent).toMatch(/not valid JSON/);

    await type(args, '{"message":"hi"}');
    await click(button(rowOf('everything'), 'Call'));
    expect(fake.callsOf('mcp_call_tool')).toEqual([{ server: 'everything', tool: 'echo', arguments: { message: 'hi' } }]);
    expect(rowOf('everything').querySelector('[data-testid=tool-result] pre')?.textContent).toBe('Echo: hi');

    await click(button(rowOf('everything'), 'Disconnect'));
    expect(statusOf('everything')).toBe('idle');
    expect(rowOf('everything').querySelector('[data-testid=server-log]')?.textContent).toBe('started\nstopped');
  });

  it('marks a tool error and shows a failed call verbatim', async () => {
    const { fake } = setup([row({ status: 'ok', tools: [echo] })]);
    fake.on('mcp_call_tool', { text: 'boom', is_error: true });
    m = await mount(<ToolServersPage />);
    await click(button(rowOf('everything'), 'Tools and log'));
    await click(rowOf('everything').querySelector('[data-tool=echo]'));
    await click(button(rowOf('everything'), 'Call'));
    expect(rowOf('everything').querySelector('[data-testid=tool-result]')?.textContent).toContain('is_error');
    fake.on('mcp_call_tool', () => {
      throw 'Connect the server first.';
    });
    await click(button(rowOf('everything'), 'Call'));
    expect(rowOf('everything').querySelector('[role=alert]')?.textContent).toBe('Connect the server first.');
  });

  it('shows a connecting row with its elapsed time and polls until the server turns failed', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const { fake, set } = setup([row()]);
    const answer = deferred<ServerView>();
    fake.on('mcp_connect', () => answer.promise);
    m = await mount(<ToolServersPage />);
    await click(button(rowOf('everything'), 'Connect'));
    expect(statusOf('everything')).toBe('connecting');
    await act(async () => vi.advanceTimersByTime(3000));
    expect(rowOf('everything').querySelector('[data-testid=connect-elapsed]')?.textContent).toBe('3 s of the 20 s handshake limit');

    const ok = row({ status: 'ok', tools: [echo] });
    set([ok]);
    await act(async () => answer.resolve(ok));
    await flush();
    expect(statusOf('everything')).toBe('ok');
    const before = fake.callsOf('mcp_list').length;
    set([row({ status: 'failed', error: 'The server exited. See its log.', tools: [echo], log: ['exited with code 1'] })]);
    await act(async () => vi.advanceTimersByTime(2000));
    await flush();
    expect(fake.callsOf('mcp_list').length).toBe(before + 1);
    expect(statusOf('everything')).toBe('failed');
    expect(rowOf('everything').querySelector('[data-testid=server-error]')?.textContent).toBe('The server exited. See its log.');
    // Nothing live: the polling stops.
    await act(async () => vi.advanceTimersByTime(6000));
    expect(fake.callsOf('mcp_list').length).toBe(before + 1);
  });

  it('shows a save refusal at its field, sends masks and renames, and deletes after naming the server', async () => {
    const { fake } = setup([row({ name: 'files' })]);
    const saves: Record<string, unknown>[] = [];
    fake.on('mcp_save_server', (a) => {
      saves.push(a);
      const s = a.server as { name: string };
      if (!/^[A-Za-z0-9_-]+$/.test(s.name.trim())) throw 'Name may only use letters, digits, - and _.';
      return null;
    });
    fake.on('mcp_delete_server', null);
    m = await mount(<ToolServersPage />);
    await click(button(rowOf('files'), 'Edit'));
    const form = m.el.querySelector('[data-testid=server-form]') as HTMLElement;
    await type(form.querySelector('[data-testid=server-name]'), 'my.server');
    await click(button(form, 'Save'));
    expect(form.querySelector('[data-testid=server-name-error]')?.textContent).toBe('Name may only use letters, digits, - and _.');
    expect(form.querySelector('[data-testid=server-name]')?.getAttribute('aria-invalid')).toBe('true');

    await type(form.querySelector('[data-testid=server-name]'), 'docs');
    expect(form.querySelector('[data-testid=server-name-error]')).toBeNull();
    await click(button(form, 'Save'));
    expect(saves[1]).toEqual({ server: { name: 'docs', command: 'node', args: ['dist/index.js', 'stdio'], env: { TOKEN: MASK }, original: 'files' } });
    expect(m.el.querySelector('[data-testid=server-form]')).toBeNull();

    await click(button(rowOf('files'), 'Delete'));
    const dialog = m.el.querySelector('[role=alertdialog]') as HTMLElement;
    expect(dialog.textContent).toContain('files');
    await click(button(dialog, 'Delete'));
    expect(fake.callsOf('mcp_delete_server')).toEqual([{ name: 'files' }]);
  });

  it('switches flags and shows an import report or its error', async () => {
    const { fake } = setup([row()]);
    fake.on('mcp_set_flags', null);
    fake.on('mcp_import', (a) =>
      a.source === 'claude_code'
        ? { label: 'Claude Code', path: '/h/.claude.json', added: ['fs'], existing: ['everything'], skipped: ['web (sse transport, stdio only)'], error: null }
        : { label: 'Claude Desktop', path: paths.claude_desktop, added: [], existing: [], skipped: [], error: 'claude_desktop_config.json was not found.' },
    );
    m = await mount(<ToolServersPage />);
    const trusted = [...rowOf('everything').querySelectorAll('label')].find((l) => l.textContent?.includes('Trusted'))!;
    await click(trusted.querySelector('input'));
    expect(fake.callsOf('mcp_set_flags')).toEqual([{ name: 'everything', trusted: true }]);

    await click(button(m.el, 'Import from Claude Code'));
    const report = m.el.querySelector('[data-testid=import-report]')!.textContent;
    expect(report).toContain('Added: fs');
    expect(report).toContain('Already configured: everything');
    expect(report).toContain('web (sse transport, stdio only)');
    await click(button(m.el, 'Import from Claude Desktop'));
    expect(m.el.querySelector('[data-testid=import-report] [role=alert]')?.textContent).toBe('claude_desktop_config.json was not found.');
  });
});


