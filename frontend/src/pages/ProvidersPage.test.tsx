import { afterEach, describe, expect, it } from 'vitest';
import { button, click, fakeBridge, mount, type, type Mounted } from '../test/harness';
import { deriveId } from './presets';
import { ProvidersPage, saveArgs } from './ProvidersPage';

let m: Mounted | undefined;
afterEach(() => m?.unmount());

const base = {
  isNew: false, id: 'oa', idEdited: true, name: 'OpenAI', preset: 'openai', base_url: 'https://api.openai.com/v1',
  enabled: true, headers: '', models: '', apiKey: '', removeKey: false, has_key: true,
};

describe('provider form values', () => {
  it.each([
    ['an empty key field keeps the saved key', { apiKey: '' }, null],
    ['a typed key is sent', { apiKey: ' sk-1 ' }, ' sk-1 '],
    ['removing sends the empty text', { apiKey: 'ignored', removeKey: true }, ''],
  ])('%s', (_n, patch, apiKey) => {
    expect(saveArgs({ ...base, ...patch }).apiKey).toBe(apiKey);
  });

  it('sends headers and typed-in models only when given', () => {
    expect(saveArgs(base).config).toEqual({ id: 'oa', name: 'OpenAI', preset: 'openai', base_url: 'https://api.openai.com/v1', enabled: true });
    const c = saveArgs({ ...base, headers: 'X-A: 1\nbad line\nX-B:  two ', models: 'm1\n\n m2 ,m3' }).config;
    expect(c.extra_headers).toEqual({ 'X-A': '1', 'X-B': 'two' });
    expect(c.manual_models).toEqual(['m1', 'm2', 'm3']);
  });

  it('derives unique ids from names', () => {
    expect(deriveId('My Provider!', [])).toBe('my-provider');
    expect(deriveId('OpenAI', ['openai', 'openai-2'])).toBe('openai-3');
    expect(deriveId('***', [])).toBe('provider');
  });
});

describe('providers page', () => {
  function setup() {
    const fake = fakeBridge();
    fake.on('list_providers', [
      { id: 'oa', name: 'OpenAI', preset: 'openai', base_url: 'https://api.openai.com/v1', enabled: true, has_key: true },
      { id: 'local', name: 'LM', preset: 'custom', base_url: 'http://127.0.0.1:1234/v1', enabled: false, has_key: false },
    ]);
    return fake;
  }

  it('shows key status, tests a provider and shows a failed test verbatim', async () => {
    const fake = setup();
    fake.on('test_provider', (a) =>
      a.id === 'oa'
        ? { ok: true, model_count: 42, latency_ms: 310, error: null }
        : { ok: false, model_count: 0, latency_ms: 12, error: 'Could not reach LM: connection refused.' },
    );
    m = await mount(<ProvidersPage />);
    const rows = m.el.querySelectorAll('tbody tr');
    expect(rows[0].textContent).toContain('key saved');
    expect(rows[1].textContent).toContain('key optional');
    await click(button(rows[0] as HTMLElement, 'Test'));
    await click(button(rows[1] as HTMLElement, 'Test'));
    expect(rows[0].textContent).toContain('42 models, 310 ms');
    expect(rows[1].querySelector('[role="alert"]')?.textContent).toBe('Could not reach LM: connection refused.');
    await click(button(rows[1] as HTMLElement, 'Edit'));
    expect(m.el.querySelector<HTMLInputElement>('form input[type="password"]')?.placeholder).toBe('Optional: only if your server asks for one');
  });

  it('adds from a preset, showing a refusal verbatim, and deletes after a confirmation naming the keychain', async () => {
    const fake = setup();
    fake.on('save_provider', () => {
      throw 'Give the provider a name.';
    });
    fake.on('delete_provider', null);
    m = await mount(<ProvidersPage />);
    await click(button(m.el, 'Add provider'));
    const name = m.el.querySelector('form input') as HTMLInputElement;
    expect(name.value).toBe('OpenAI');
    await type(name, '');
    await click(button(m.el, 'Save'));
    expect(fake.callsOf('save_provider')[0]).toMatchObject({ config: { preset: 'openai', base_url: 'https://api.openai.com/v1' }, apiKey: null });
    expect(m.el.querySelector('form [role="alert"]')?.textContent).toBe('Give the provider a name.');
    await type(name, 'Mine');
    expect(m.el.querySelector('form [role="alert"]')).toBeNull();

    await click(button(m.el.querySelector('tbody tr') as HTMLElement, 'Delete'));
    const dialog = m.el.querySelector('[role="alertdialog"]') as HTMLElement;
    expect(dialog.textContent).toContain('keychain');
    await click(button(dialog, 'Delete'));
    expect(fake.callsOf('delete_provider')).toEqual([{ id: 'oa' }]);
  });
});
