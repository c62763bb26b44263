// The Library page's pure helpers: names, lines and counts it shows.
import { durationText } from '../ui/common';
import { countText, numberText } from '../ui/text';
import type { Hit, IndexSummary, LibraryDoc, RemoteModel } from '../types';

// The last plain component of a path, as the library labels a source.
export function fileLabel(path: string): string {
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  const last = parts.at(-1);
  return !last || last === '..' ? path : last;
}

// The name library_create_collection gives when none is typed.
export function defaultName(paths: readonly string[]): string {
  if (paths.length === 0) return '';
  const first = fileLabel(paths[0]);
  return paths.length === 1 ? first : `${first} + ${paths.length - 1}`;
}

// Typed paths: one a line, blanks dropped.
export function splitPaths(text: string): string[] {
  return text
    .split('\n')
    .map((p) => p.trim())
    .filter(Boolean);
}

export function summaryLine(s: IndexSummary): string {
  const line =
    `${countText(s.files, 'file')}: ${numberText(s.indexed)} indexed, ${numberText(s.unchanged)} unchanged, ` +
    `${numberText(s.failed)} failed, ${numberText(s.removed)} removed, ${countText(s.chunks_total, 'passage')} in ${durationText(s.ms)}`;
  const skipped = skippedText(s.skipped);
  return skipped ? `${line}; skipped ${skipped}` : line;
}

// "2 compressed, 1 unknown type" from a scan's counts; '' when none.
export function skippedText(skipped: Record<string, number> | undefined): string {
  return Object.entries(skipped ?? {})
    .filter(([, n]) => n > 0)
    .map(([reason, n]) => `${numberText(n)} ${reason}`)
    .join(', ');
}

// "just now", "5 min ago", "3 h ago", "2 days ago"; "never" without a time.
export function relativeTime(rfc3339: string | null, now = Date.now()): string {
  if (!rfc3339) return 'never';
  const t = new Date(rfc3339).getTime();
  if (Number.isNaN(t)) return rfc3339;
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86_400);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}

// Where a passage sits: "file · p.N", "file · line N", or the file alone.
export function hitPlace(h: { file: string; page: number | null; line: number }): string {
  if (h.page != null) return `${h.file} \u00b7 p.${h.page}`;
  if (h.line >= 2) return `${h.file} \u00b7 line ${h.line}`;
  return h.file;
}

// The two parts of a hit's blended score, as shares of the bar.
export function scoreParts(h: Hit): { cosine: number; keyword: number } {
  return { cosine: Math.max(0, 0.75 * h.cosine), keyword: Math.max(0, 0.25 * h.keyword) };
}

export const DOC_STATUSES = ['indexed', 'pending', 'indexing', 'failed'] as const;

export function statusCounts(docs: readonly LibraryDoc[]): Record<string, number> {
  const counts: Record<string, number> = { indexed: 0, pending: 0, indexing: 0, failed: 0 };
  for (const d of docs) counts[d.status] = (counts[d.status] ?? 0) + 1;
  return counts;
}

export function filterDocs(docs: readonly LibraryDoc[], status: string): readonly LibraryDoc[] {
  return status === 'all' ? docs : docs.filter((d) => d.status === status);
}

// The model an answer starts on: the default model when it is listed, else
// the first installed chat model (a local model that is not an embedder),
// else the first model that is not an embedder.
export function startModel(models: readonly RemoteModel[], preferred: unknown, embedders: readonly string[]): string {
  if (typeof preferred === 'string' && models.some((m) => m.id === preferred)) return preferred;
  const usable = models.filter((m) => !embedders.includes(m.id));
  return (usable.find((m) => m.source === 'local') ?? usable[0])?.id ?? '';
}

// Splits a text into plain runs and the citations "[n]" of sources 1..count.
export function citeParts(text: string, count: number): (string | number)[] {
  const out: (string | number)[] = [];
  const re = /\[(\d{1,3})\]/g;
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const n = Number(m[1]);
    if (n < 1 || n > count) continue;
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(n);
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// Turns the citations in the text of rendered (sanitised) HTML into chips;
// code stays as it is. The chips are built here, never parsed from text.
export function addCiteChips(root: HTMLElement, count: number): void {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text;
    if (t.parentElement?.closest('code, pre, .cite')) continue;
    if (/\[\d{1,3}\]/.test(t.data)) texts.push(t);
  }
  for (const t of texts) {
    const parts = citeParts(t.data, count);
    if (parts.every((p) => typeof p === 'string')) continue;
    const frag = doc.createDocumentFragment();
    for (const p of parts) {
      if (typeof p === 'string') {
        frag.append(p);
        continue;
      }
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'cite';
      b.dataset.cite = String(p);
      b.setAttribute('aria-label', `Source ${p}`);
      b.textContent = `[${p}]`;
      frag.append(b);
    }
    t.replaceWith(frag);
  }
}
