import { describe, expect, it } from 'vitest';
import type { LibraryDoc, RemoteModel } from '../types';
import { addCiteChips, citeParts, defaultName, filterDocs, hitPlace, relativeTime, startModel, statusCounts, summaryLine } from './logic';

describe('library texts', () => {
  it.each([
    [[], ''],
    [['/docs/report.pdf'], 'report.pdf'],
    [['/docs/report.pdf', '/docs/b.pdf', '/notes/'], 'report.pdf + 2'],
    [['/notes/./', 'x'], 'notes + 1'],
    [['..'], '..'],
  ])('names %j "%s" by default', (paths, name) => {
    expect(defaultName(paths)).toBe(name);
  });

  it('writes the summary line and the place of a passage', () => {
    expect(summaryLine({ files: 4, indexed: 3, unchanged: 0, failed: 1, removed: 0, chunks_total: 12, chunks_embedded: 12, ms: 2345, cancelled: false })).toBe(
      '4 files: 3 indexed, 0 unchanged, 1 failed, 0 removed, 12 passages in 2.3 s',
    );
    expect(summaryLine({ files: 0, indexed: 0, unchanged: 0, failed: 0, removed: 2, chunks_total: 0, chunks_embedded: 0, ms: 7, cancelled: false })).toBe(
      '0 files: 0 indexed, 0 unchanged, 0 failed, 2 removed, 0 passages in 7 ms',
    );
    expect(summaryLine({ files: 1, indexed: 1, unchanged: 0, failed: 0, removed: 0, chunks_total: 1, chunks_embedded: 1, ms: 7, cancelled: false })).toBe(
      '1 file: 1 indexed, 0 unchanged, 0 failed, 0 removed, 1 passage in 7 ms',
    );
    expect(summaryLine({ files: 5000, indexed: 0, unchanged: 5000, failed: 0, removed: 0, chunks_total: 5000, chunks_embedded: 5000, ms: 7, cancelled: false })).toBe(
      '5,000 files: 0 indexed, 5,000 unchanged, 0 failed, 0 removed, 5,000 passages in 7 ms',
    );
    expect([hitPlace({ file: 'report.pdf', page: 3, line: 1 }), hitPlace({ file: 'notes.md', page: null, line: 40 }), hitPlace({ file: 'notes.md', page: null, line: 1 })]).toEqual([
      'report.pdf · p.3',
      'notes.md · line 40',
      'notes.md',
    ]);
    const t = Date.parse('2026-12-27T12:00:00Z');
    expect(['2026-12-27T11:59:30Z', '2026-12-27T11:10:00Z', '2026-12-27T07:00:00Z', '2026-12-24T12:00:00Z', null].map((x) => relativeTime(x, t))).toEqual([
      'just now', '50 min ago', '5 h ago', '3 days ago', 'never',
    ]);
  });

  it('cites only the sources there are; code keeps its brackets', () => {
    expect(citeParts('See [1][2] and [7], a[0].', 2)).toEqual(['See ', 1, 2, ' and [7], a[0].']);
    const root = document.createElement('div');
    root.innerHTML = '<p>Alpha [1] <code>x[1]</code> <img src=x onerror="alert(1)">[2]</p>';
    root.querySelector('img')?.remove(); // stands for what the sanitiser removes
    addCiteChips(root, 2);
    expect([...root.querySelectorAll('button.cite')].map((b) => [b.textContent, (b as HTMLElement).dataset.cite])).toEqual([
      ['[1]', '1'],
      ['[2]', '2'],
    ]);
    expect(root.querySelector('code')?.textContent).toBe('x[1]');
    addCiteChips(root, 2); // again: no chip inside a chip
    expect(root.querySelectorAll('button.cite')).toHaveLength(2);
  });

  it('counts and filters documents by status', () => {
    const doc = (id: number, status: string): LibraryDoc => ({ id, collection_id: 'c', path: `/p/${id}`, name: `${id}`, size: 1, mtime: 0, hash: '', status, error: null, chunks: 0, pages: 0, indexed_at: null });
    const docs = [doc(1, 'indexed'), doc(2, 'failed'), doc(3, 'indexed'), doc(4, 'pending')];
    expect(statusCounts(docs)).toEqual({ indexed: 2, pending: 1, indexing: 0, failed: 1 });
    expect(filterDocs(docs, 'indexed').map((d) => d.id)).toEqual([1, 3]);
    expect(filterDocs(docs, 'all')).toBe(docs);
  });

  it('starts answers on the default model, else the first installed chat model', () => {
    const m = (id: string, source = 'local'): RemoteModel => ({ id, label: id, source, provider_id: null, provider_name: null, tools_hint: null, context_length: null, price_in: null, price_out: null, price_free: null, output_text: null });
    const models = [m('or::x', 'cloud'), m('nomic-embed-text:latest'), m('qwen3:8b')];
    expect(startModel(models, 'or::x', ['nomic-embed-text:latest'])).toBe('or::x');
    expect(startModel(models, 'gone', ['nomic-embed-text:latest'])).toBe('qwen3:8b');
    expect(startModel([m('or::x', 'cloud')], null, [])).toBe('or::x');
  });
});
