import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, deferred, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import { generate, generation, type ImageModel, type ImageRecord } from './images';
import { ImagesPage } from './ImagesPage';
import { escapeHtml, exportText, readClaudeAnswer, type Sprite } from './sprites';
import { StudioPage } from './StudioPage';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  generation.set(null);
  vi.useRealTimers();
});

const local: ImageModel = { id: 'sd::dreamshaper', model: 'dreamshaper', label: 'DreamShaper', provider_id: 'sd', provider_name: 'Draw Things', supports_edit: true, aspect_ratios: ['1:1', '16:9'], local: true };
const cloud: ImageModel = { id: 'g1::gemini-3-pro-image', model: 'gemini-3-pro-image', label: 'Gemini 3 Pro Image', provider_id: 'g1', provider_name: 'Gemini', supports_edit: true, aspect_ratios: ['1:1'], local: false };

function record(id: string, patch: Partial<ImageRecord> = {}): ImageRecord {
  return { id, path: `/d/images/2026-03/${id}.png`, prompt: 'a cat', model: 'dreamshaper', provider_id: 'local', provider_name: 'Draw Things', created_at: '2026-03-14T09:15:02.417Z', aspect_ratio: null, input_images: [], text_reply: null, ...patch };
}

describe('local generation progress', () => {
  it('polls once a second while the generation runs and stops with it', async () => {
    vi.useFakeTimers();
    const fake = fakeBridge();
    const answer = deferred<ImageRecord[]>();
    fake.on('generate_image', () => answer.promise);
    let calls = 0;
    fake.on('local_image_progress', () => ({ progress: ++calls / 4, eta_secs: 3 }));
    const running = generate({ provider_id: 'sd', model: 'dreamshaper', prompt: 'a cat', aspect_ratio: null, count: 1, input_images: null, steps: null, seed: null, negative_prompt: null }, true);
    await act(async () => vi.advanceTimersByTime(2500));
    expect(fake.callsOf('local_image_progress')).toEqual([{ providerId: 'sd' }, { providerId: 'sd' }]);
    expect(generation.get()?.progress).toEqual({ progress: 0.5, eta_secs: 3 });
    answer.resolve([record('a')]);
    expect(await running).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(fake.callsOf('local_image_progress')).toHaveLength(2);
    expect(generation.get()).toMatchObject({ running: false, progress: null });
  });
});

describe('images page', () => {
  it('generates with the local options, fills the gallery through the image scheme and deletes after a confirmation', async () => {
    const fake = fakeBridge();
    fake.on('image_models', [local, cloud]);
    fake.on('local_image_status', [{ provider_id: 'sd', provider_name: 'Draw Things', base_url: 'http://127.0.0.1:7860', ok: true, model_count: 3, error: null }]);
    let stored: ImageRecord[] = [];
    fake.on('list_images', () => stored);
    fake.on('generate_image', () => (stored = [record('20260314-091502-abcdef12', { path: '/d/images/2026-03/a b#1.png' })]));
    fake.on('local_image_progress', null);
    fake.on('delete_image', (a) => ((stored = stored.filter((r) => r.id !== a.id)), null));
    m = await mount(<ImagesPage />);
    expect(m.el.textContent).toContain('Draw Things');
    expect((m.el.querySelector('[data-testid=image-model]') as HTMLSelectElement).value).toBe('sd::dreamshaper');
    expect([...m.el.querySelectorAll('optgroup')].map((g) => g.label)).toEqual(['Draw Things', 'Gemini']);
    await type(m.el.querySelector('[data-testid=image-prompt]'), 'a cat');
    await click(button(m.el, '16:9'));
    await click(button(m.el, '2'));
    await type(m.el.querySelector('input[placeholder="-1"]'), '42');
    await click(button(m.el, 'Generate'));
    expect(fake.callsOf('generate_image')[0].req).toEqual({
      provider_id: 'sd', model: 'dreamshaper', prompt: 'a cat', aspect_ratio: '16:9', count: 2, input_images: null, steps: null, seed: 42, negative_prompt: null,
    });
    await flush();
    const img = m.el.querySelector('[data-testid=thumb] img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('corvanthis-asset://localhost/d/images/2026-03/a%20b%231.png');
    expect(m.el.querySelector('img[src^="data:"]')).toBeNull();

    await click(m.el.querySelector('[data-testid=thumb]'));
    const viewer = m.el.querySelector('[data-testid=image-viewer]') as HTMLElement;
    expect(viewer.textContent).toContain('a cat');
    await click(button(viewer, 'Delete'));
    await click(button(m.el.querySelector('[role=alertdialog]') as HTMLElement, 'Delete'));
    expect(fake.callsOf('delete_image')).toEqual([{ id: '20260314-091502-abcdef12' }]);
    expect(m.el.querySelector('[data-testid=thumb]')).toBeNull();
  });

  it('takes input images only where the model edits, previewed as data URLs, and calls it Edit', async () => {
    const fake = fakeBridge();
    fake.on('image_models', [cloud, local]);
    fake.on('local_image_status', []);
    fake.on('list_images', []);
    fake.on('plugin:dialog|open', ['/p/one.png', '/p/two.jpg']);
    fake.on('image_data_url', (a) => `data:image/png;base64,${btoa(String(a.path))}`);
    m = await mount(<ImagesPage />);
    await click(button(m.el, 'Add…'));
    expect(fake.callsOf('plugin:dialog|open')[0]).toMatchObject({ options: { multiple: true } });
    expect(m.el.querySelectorAll('[data-testid=input-image] img')).toHaveLength(2);
    expect(button(m.el, 'Edit')).toBeDefined();
    expect(m.el.querySelector('input[placeholder="-1"]')).toBeNull();
  });
});

describe('sprite studio', () => {
  const sprite: Sprite = { id: 'cat', name: 'Cat </script><b>', facesRight: true, fps: 4, motion: 'walker', anims: { move: [['<o>', '/ \\'], ['<O>', '| |']] } };

  it.each<[string, string, Record<string, string[][]> | null]>([
    ['a JSON block', 'Here you go:\n```json\n{"anims": {"move": [["a", "b"], ["c", "d"]], "idle": ["x\\ny"]}}\n```\nEnjoy!', { move: [['a', 'b'], ['c', 'd']], idle: [['x', 'y']] }],
    ['bare animations', '{"move": [["a"]]}', { move: [['a']] }],
    ['no move', '```json\n{"anims": {"idle": [["a"]]}}\n```', null],
    ['broken JSON', '```json\n{"anims": {"move": [["a"]}\n```', null],
    ['prose', 'I cannot draw that.', null],
  ])('reads %s', (_n, answer, want) => {
    expect(readClaudeAnswer(answer)).toEqual(want);
  });

  it('exports HTML with the sprite text escaped', () => {
    const html = exportText(sprite, 'html');
    expect(html).toContain(`<title>${escapeHtml(sprite.name)}</title>`);
    expect(html).not.toContain('</script><b>');
    expect(html).toContain('\\u003cO>');
    expect(exportText(sprite, 'txt')).toContain('[move]\n-- frame 1\n<o>\n/ \\');
  });

  it('reads a claude answer into the editor, shows one that does not read, and exports through the save dialog', async () => {
    const fake = fakeBridge();
    fake.on('studio_sprites_list', [sprite]);
    fake.on('studio_sprite_save', null);
    const answers = ['```json\n{"anims": {"move": [["1"], ["2"], ["3"]]}}\n```', 'Sorry, no.'];
    fake.on('sprites_ask_claude', () => answers.shift());
    fake.on('plugin:dialog|save', '/tmp/cat.html');
    fake.on('studio_save_text', null);
    m = await mount(<StudioPage />);
    await click(m.el.querySelector('[data-id=cat]'));
    expect((m.el.querySelector('[data-testid=sprite-id]') as HTMLInputElement).value).toBe('cat');
    await click(button(m.el, 'Ask Claude'));
    expect(String(fake.callsOf('sprites_ask_claude')[0].prompt)).toContain('JSON code block');
    expect(m.el.querySelectorAll('[data-testid=anim][data-name=move] textarea')).toHaveLength(3);
    await click(button(m.el, 'Ask Claude'));
    expect(m.el.querySelector('[data-testid=claude-raw] pre')?.textContent).toBe('Sorry, no.');
    await click(button(m.el, 'Save'));
    expect(fake.callsOf('studio_sprite_save')[0].sprite).toMatchObject({ id: 'cat', anims: { move: [['1'], ['2'], ['3']] } });
    await click(button(m.el, 'Export'));
    expect(fake.callsOf('studio_save_text')[0].path).toBe('/tmp/cat.html');
    expect(String(fake.callsOf('studio_save_text')[0].content)).toContain('<!doctype html>');
  });
});


