import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { endpointError } from '../pages/SettingsPage';
import { button, click, fakeBridge, mount, type, until, type Mounted } from '../test/harness';
import { placeParts } from './places';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

describe('places named by texts', () => {
  it.each([
    ['Check it in Settings > Cloud providers.', ['Check it in ', { text: 'Settings > Cloud providers', to: '/providers' }, '.']],
    ['OpenAI is disabled. Enable it in Settings > Providers.', ['OpenAI is disabled. Enable it in ', { text: 'Settings > Providers', to: '/providers' }, '.']],
    ['no eval data yet — run Evals to rank (Lab grade A)', ['no eval data yet — run ', { text: 'Evals', to: '/evals' }, ' to rank (', { text: 'Lab', to: '/lab' }, ' grade A)']],
    ['MCP tools are on, but no MCP server is enabled. Add one on the MCP page.', ['MCP tools are on, but no MCP server is enabled. Add one on the ', { text: 'MCP page', to: '/mcp' }, '.']],
    ['a label and a laboratory', ['a label and a laboratory']],
  ])('%s', (text, parts) => {
    expect(placeParts(text)).toEqual(parts);
  });

  it('links a sentence to its place, which the link opens', async () => {
    window.history.replaceState(null, '', '/activity');
    const fake = fakeBridge();
    fake.on('list_activity', () => {
      throw 'no eval data yet — run Evals to rank (Lab grade A)';
    });
    fake.on('list_chats', []);
    m = await mount(<App />);
    await until(() => m!.el.querySelector('main a[href="/evals"]') !== null);
    await click(m.el.querySelector('main a[href="/lab"]'));
    expect(window.location.pathname).toBe('/lab');
  });
});

describe('local model server address', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['http://127.0.0.1:11434/', null],
    ['https://gpu.lan', null],
    ['localhost:42607', 'Invalid Ollama endpoint "localhost:42607": it must start with http:// or https://'],
    ['HTTP://x', 'Invalid Ollama endpoint "HTTP://x": it must start with http:// or https://'],
    [' http:// ', 'Invalid Ollama endpoint " http:// ": missing or malformed host'],
    ['http:///x', 'Invalid Ollama endpoint "http:///x": missing or malformed host'],
    ['http://a b', 'Invalid Ollama endpoint "http://a b": missing or malformed host'],
  ])('%j', (value, error) => {
    expect(endpointError(value)).toBe(error);
  });

  it('is refused at the field and not saved', async () => {
    window.history.replaceState(null, '', '/settings');
    const fake = fakeBridge();
    fake.on('get_setting', (a) => (a.key === 'endpoint' ? 'http://127.0.0.1:11434' : null));
    fake.on('set_setting', null);
    fake.on('list_all_models', []);
    fake.on('list_chats', []);
    m = await mount(<App />);
    await until(() => m!.el.querySelector('[data-testid=settings-endpoint]') !== null);
    await type(m.el.querySelector('[data-testid=settings-endpoint]'), 'localhost:42607');
    await click(button(m.el, 'Save'));
    expect(m.el.querySelector('[data-testid=settings-endpoint-error]')?.textContent).toBe(
      'Invalid Ollama endpoint "localhost:42607": it must start with http:// or https://',
    );
    expect(m.el.textContent).not.toContain('Saved.');
    expect(fake.callsOf('set_setting')).toEqual([]);
  });
});
