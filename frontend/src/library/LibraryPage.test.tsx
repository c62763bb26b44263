import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, click, deferred, fakeBridge, flush, mount, type, type Mounted } from '../test/harness';
import type { Collection, Hit, LibraryDoc, LibraryStatus, RemoteModel } from '../types';
import { LibraryPage } from './LibraryPage';
import { libraryRuns } from './runs';
import { SERVER_RECHECK_MS } from '../ui/recheck';

let m: Mounted | undefined;
afterEach(() => {
  m?.unmount();
  m = undefined;
  libraryRuns.clearAsk();
  vi.useRealTimers();
});

// Lets the store's once-a-frame notice and the renders it causes settle.
async function settle(): Promise<void> {
  await act(async () => await new Promise((r) => setTimeout(r, 320)));
  await flush();
}

const collection = (id: string, name: string, over: Partial<Collection> = {}): Collection => ({
  id, name, created_at: '2026-12-27T10:00:00Z', embed_model: 'embeddinggemma:300m', dim: 768, indexed_at: null,
  roots: [{ id: 1, path: '/docs/notes', is_dir: true }, { id: 2, path: '/docs/a.txt', is_dir: false }],
  files: 2, chunks: 5, failed: 0, pending: 0, ...over,
});

const status: LibraryStatus = {
  ollama_connected: true, error: null, embed_model: 'embeddinggemma:300m', embed_installed: true,
  embedders: ['embeddinggemma:300m'], other_models: ['qwen3:8b'], default_model: 'embeddinggemma:300m',
};

const models: RemoteModel[] = [
  { id: 'qwen3:8b', label: 'qwen3:8b', source: 'local', provider_id: null, provider_name: null, tools_hint: null, context_length: null, price_in: null, price_out: null, price_free: null, output_text: null },
];

const hit = (n: number, over: Partial<Hit> = {}): Hit => ({
  chunk_id: 100 + n, doc_id: n, collection_id: 'c1', collection_name: 'Notes', file: `f${n}.txt`, path: `/docs/notes/f${n}.txt`,
  page: null, line: n * 10, score: 0.6, cosine: 0.7, keyword: 0.3, text: `passage ${n}`, ...over,
});

function setup(list: Collection[] = [collection('c1', 'Notes'), collection('c2', 'Papers', { chunks: 0, files: 0 })]) {
  const fake = fakeBridge();
  fake.on('library_list_collections', () => list);
  fake.on('library_status', status);
  fake.on('library_list_documents', []);
  fake.on('list_all_models', models);
  fake.on('get_setting', null);
  return fake;
}

const text = (el: Element | null | undefined) => el?.textContent ?? '';

describe('library page', () => {
  it('selects the first collection, names a new one by default and adds a typed path on Enter', async () => {
    const fake = setup();
    fake.on('library_add_paths', (a) => collection('c1', 'Notes', { roots: [...collection('c1', 'Notes').roots, { id: 3, path: a.paths as never, is_dir: false }] }));
    m = await mount(<LibraryPage />);
    expect(m.el.querySelector('tr.selected')?.textContent).toContain('Notes');
    expect([...m.el.querySelectorAll('[data-testid=lib-source] .lib-icon')].map((e) => e.getAttribute('aria-label'))).toEqual(['folder', 'file']);
    expect(fake.callsOf('library_list_documents')).toEqual([{ id: 'c1' }]);

    await click(button(m.el, 'New collection'));
    await type(m.el.querySelector('textarea[aria-label=Paths]'), '/docs/report.pdf\n/docs/b.pdf\n\n/notes');
    const name = m.el.querySelector<HTMLInputElement>('form[aria-label="New collection"] input[aria-label="Collection name"]')!;
    expect(name.placeholder).toBe('report.pdf + 2');
    fake.on('library_create_collection', () => {
      throw 'Cannot find /notes';
    });
    await click(button(m.el, 'Create'));
    expect(fake.callsOf('library_create_collection')).toEqual([{ name: '', paths: ['/docs/report.pdf', '/docs/b.pdf', '/notes'] }]);
    expect(text(m.el.querySelector('form[aria-label="New collection"] .error'))).toBe('Cannot find /notes');

    const add = m.el.querySelector<HTMLInputElement>('input[aria-label="Add path"]')!;
    await type(add, '  /docs/more.md ');
    await act(async () => add.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(fake.callsOf('library_add_paths')).toEqual([{ id: 'c1', paths: ['/docs/more.md'] }]);
    expect(add.value).toBe('');
  });

  it('deletes only after a confirmation that names the collection', async () => {
    const fake = setup();
    fake.on('library_delete_collection', null);
    m = await mount(<LibraryPage />);
    await click(button(m.el, 'Delete'));
    expect(text(m.el.querySelector('[role=alertdialog]'))).toContain('Delete the collection "Notes"?');
    expect(fake.callsOf('library_delete_collection')).toEqual([]);
    await click(button(m.el.querySelector('[role=alertdialog]') as HTMLElement, 'Delete'));
    expect(fake.callsOf('library_delete_collection')).toEqual([{ id: 'c1' }]);
  });

  it('indexes with progress and a summary line, and shows a doubled error once', async () => {
    const fake = setup();
    const gate = deferred<void>();
    let ch: unknown;
    fake.on('library_index', async (a) => {
      ch = a.onEvent;
      fake.send(ch, { type: 'scanning' });
      fake.send(ch, { type: 'found', total: 2, removed: 0 });
      fake.send(ch, { type: 'file', index: 1, total: 2, name: 'a.txt', state: 'extracting', chunks: 0, error: null });
      await gate.promise;
      fake.send(ch, { type: 'file', index: 1, total: 2, name: 'a.txt', state: 'indexed', chunks: 3, error: null });
      fake.send(ch, { type: 'file', index: 2, total: 2, name: 'b.bin', state: 'failed', chunks: 0, error: 'Looks like a binary file' });
      const s = { files: 2, indexed: 1, unchanged: 0, failed: 1, removed: 0, chunks_total: 3, chunks_embedded: 3, ms: 40, cancelled: false, skipped: { compressed: 2, 'unknown type': 1 } };
      fake.send(ch, { type: 'done', summary: s });
      return s;
    });
    m = await mount(<LibraryPage />);
    await click(button(m.el, 'Index'));
    await settle();
    expect(text(m.el.querySelector('[data-testid=lib-progress-text]'))).toBe('File 1 of 2 · a.txt extracting');
    expect(text(m.el.querySelector('[data-testid=lib-indexed]'))).toBe('Indexing 1 of 2');
    expect(button(m.el, 'Cancel')).toBeDefined();
    expect(button(m.el, 'Index')).toBeUndefined();
    gate.resolve();
    await settle();
    expect(text(m.el.querySelector('[data-testid=lib-summary]'))).toBe('2 files: 1 indexed, 0 unchanged, 1 failed, 0 removed, 3 passages in 40 ms; skipped 2 compressed, 1 unknown type');
    expect([...m.el.querySelectorAll('[data-testid=lib-file]')].map((r) => text(r))).toEqual(['1a.txtindexed3 passages', '2b.binfailedLooks like a binary file']);
    // Counts and documents are read again once the run has ended.
    expect(fake.callsOf('library_list_documents').length).toBeGreaterThan(1);

    const msg = 'Could not connect to Ollama at http://127.0.0.1:9. Is it running?';
    fake.on('library_index', async (a) => {
      fake.send(a.onEvent, { type: 'found', total: 1, removed: 0 });
      fake.send(a.onEvent, { type: 'error', message: msg });
      fake.send(a.onEvent, { type: 'error', message: msg });
      throw msg;
    });
    await click(button(m.el, 'Re-index all'));
    await settle();
    expect(fake.callsOf('library_index').at(-1)).toMatchObject({ id: 'c1', force: true });
    expect([...m.el.querySelectorAll('[role=alert]')].map((e) => text(e)).filter((t) => t === msg)).toHaveLength(1);
  });

  it('clears the connection line once the server answers', async () => {
    // Only time-outs: the run store's once-a-frame notice, shared by every test, keeps real frames.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const fake = setup();
    const down = 'Could not connect to Ollama at http://127.0.0.1:11434. Is it running?';
    let up = false;
    fake.on('library_status', () => (up ? status : { ...status, ollama_connected: false, error: down }));
    m = await mount(<LibraryPage />);
    const card = () => m!.el.querySelector('[aria-label="Embedding"]')!;
    expect(text(card().querySelector('[role=alert]'))).toBe(down);
    await act(async () => vi.advanceTimersByTime(SERVER_RECHECK_MS));
    await flush();
    expect(text(card().querySelector('[role=alert]'))).toBe(down);
    up = true;
    await act(async () => vi.advanceTimersByTime(SERVER_RECHECK_MS));
    await flush();
    expect(card().querySelector('[role=alert]')).toBeNull();
    expect(card().textContent).toContain('Connected');
    const reads = fake.callsOf('library_status').length;
    await act(async () => vi.advanceTimersByTime(3 * SERVER_RECHECK_MS));
    expect(fake.callsOf('library_status')).toHaveLength(reads);
  });

  it('filters the documents by status and counts them', async () => {
    const fake = setup();
    const doc = (id: number, status: string, error: string | null = null): LibraryDoc => ({ id, collection_id: 'c1', path: `/d/${id}`, name: `doc${id}.txt`, size: 1000, mtime: 0, hash: '', status, error, chunks: 1, pages: 1, indexed_at: null });
    fake.on('library_list_documents', [doc(1, 'indexed'), doc(2, 'failed', 'Looks like a binary file'), doc(3, 'pending')]);
    m = await mount(<LibraryPage />);
    expect(text(m.el.querySelector('[data-testid=lib-doc-counts]'))).toBe('1 indexed · 1 pending · 0 indexing · 1 failed');
    const select = m.el.querySelector<HTMLSelectElement>('select[aria-label="Status filter"]')!;
    await act(async () => {
      select.value = 'failed';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect([...m.el.querySelectorAll('[data-testid=lib-doc]')].map((r) => text(r.firstElementChild) + '|' + text(r.children[2]))).toEqual(['doc2.txt|Looks like a binary file']);
  });

  it('asks the indexed collections: the answer first, then the sources, with chips that open the passage', async () => {
    const fake = setup();
    const gate = deferred<void>();
    fake.on('library_ask', async (a) => {
      fake.send(a.onEvent, { type: 'sources', hits: [hit(1), hit(2, { page: 4 })], cloud_provider: null });
      await gate.promise;
      fake.send(a.onEvent, { type: 'token', text: 'The plan is ready [1]' });
      fake.send(a.onEvent, { type: 'token', text: ' and signed [2][3]. <img src=x onerror=alert(1)>' });
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: 9, tokens_per_second: null, time_to_first_token_ms: null, total_ms: null } });
      return null;
    });
    fake.on('library_chunk_context', (a) => ({ chunk_id: a.chunkId, file: 'f2.txt', path: '/docs/notes/f2.txt', page: 4, line: 1, text: 'passage 2', before: 'before it', after: null }));
    fake.on('library_reveal', () => {
      throw 'Could not reveal the file: No such file or directory';
    });
    m = await mount(<LibraryPage />);
    await type(m.el.querySelector('textarea[aria-label=Question]'), 'Is the plan ready?');
    await click(button(m.el, 'Ask'));
    await settle();
    expect(fake.callsOf('library_ask')[0]).toMatchObject({ ids: ['c1'], question: 'Is the plan ready?', model: 'qwen3:8b', k: 6 });
    expect([...m.el.querySelectorAll('[data-testid=lib-hit] button')].map((b) => text(b))).toEqual(['[1] f1.txt · line 10', '[2] f2.txt · p.4']);
    expect(m.el.querySelector('[data-testid=lib-answer]')).toBeNull();
    expect(button(m.el, 'Stop')).toBeDefined();
    gate.resolve();
    await settle();
    const answer = m.el.querySelector('[data-testid=lib-answer]')!;
    expect([...answer.querySelectorAll('button.cite')].map((b) => text(b))).toEqual(['[1]', '[2]']);
    expect(answer.textContent).toContain('[3]');
    expect(answer.querySelector('img[onerror]')).toBeNull();
    expect(text(m.el.querySelector('[data-testid=lib-ask-metrics]'))).toBe('9 tokens');
    // The answer stands before its sources.
    const order = m.el.querySelector('[data-testid=lib-hit]')!.compareDocumentPosition(answer);
    expect(order & Node.DOCUMENT_POSITION_PRECEDING).toBeTruthy();

    await click(answer.querySelectorAll('button.cite')[1]);
    await flush();
    const ctx = m.el.querySelector('[data-testid=lib-context]')!;
    expect(fake.callsOf('library_chunk_context')).toEqual([{ chunkId: 102 }]);
    expect(text(ctx.querySelector('h2'))).toBe('f2.txt page 4');
    expect(text(ctx.querySelector('mark'))).toBe('passage 2');
    expect(ctx.textContent).toContain('before it');
    await click(button(ctx as HTMLElement, 'Reveal'));
    expect(fake.callsOf('library_reveal')).toEqual([{ path: '/docs/notes/f2.txt' }]);
    expect(text(ctx.querySelector('.error'))).toBe('Could not reveal the file: No such file or directory');
  });

  it('shows that nothing matched, and warns when passages go to a cloud provider', async () => {
    const fake = setup();
    fake.on('library_ask', async (a) => {
      fake.send(a.onEvent, { type: 'sources', hits: [], cloud_provider: 'OpenRouter' });
      fake.send(a.onEvent, { type: 'token', text: 'Nothing in these documents matched.' });
      fake.send(a.onEvent, { type: 'done', metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: null } });
      return null;
    });
    m = await mount(<LibraryPage />);
    await type(m.el.querySelector('textarea[aria-label=Question]'), 'Anything?');
    await click(button(m.el, 'Ask'));
    await settle();
    expect(text(m.el.querySelector('[data-testid=lib-answer]')).trim()).toBe('Nothing in these documents matched.');
    expect(m.el.textContent).toContain('passages are sent to OpenRouter');
    expect(m.el.querySelectorAll('[data-testid=lib-hit]')).toHaveLength(0);
  });
});
