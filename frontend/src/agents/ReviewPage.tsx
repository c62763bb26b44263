import { memo, useEffect, useMemo, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { Badge, ConfirmDialog, ErrorText, useLoad } from '../ui/common';
import { DELETE_QUESTION, type FileReview, type Hunk, type Review, type Undone } from './records';

// The line numbers of a hunk's lines: old and new sides, counted from the
// header's starts (the new side's from `new_start`).
export function numbered(hunk: Hunk): { old: number | null; now: number | null }[] {
  const m = /^@@ -(\d+)/.exec(hunk.header);
  let old = m ? Number(m[1]) : 1;
  let now = hunk.new_start;
  return hunk.lines.map((line) => {
    if (line.kind === '+') return { old: null, now: now++ };
    if (line.kind === '-') return { old: old++, now: null };
    return { old: old++, now: now++ };
  });
}

// Lines drawn at once when the review opens, then added a slice at a time,
// so a review of many thousand lines shows its first screen at once. A file
// and a hunk count as a few lines of their own.
export const FIRST_LINES = 400;
export const MORE_LINES = 2000;
const FILE_COST = 4;
const HUNK_COST = 4;
const CHUNK = 500;

// What the first `budget` lines draw: per file, the lines drawn of each of
// its first hunks, or null for a file not reached yet.
export function drawPlan(files: readonly FileReview[], budget: number): (number[] | null)[] {
  let left = budget;
  return files.map((file) => {
    if (left <= 0) return null;
    left -= FILE_COST;
    const shares: number[] = [];
    for (const hunk of file.hunks) {
      if (left <= 0) break;
      const n = Math.min(hunk.lines.length, left);
      shares.push(n);
      left -= n + HUNK_COST;
    }
    return shares;
  });
}

function drawCost(files: readonly FileReview[]): number {
  return files.reduce((n, f) => n + FILE_COST + f.hunks.reduce((k, h) => k + h.lines.length + HUNK_COST, 0), 0);
}

// Runs `fn` once the next frame has been drawn.
function afterFrame(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const later = () => (timer = setTimeout(fn, 0));
  if (typeof requestAnimationFrame !== 'function') {
    timer = setTimeout(fn, 16);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(later);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// Lines `from` to `to` of a hunk.
const LineChunk = memo(function LineChunk(props: { hunk: Hunk; numbers: ReturnType<typeof numbered>; from: number; to: number }) {
  const out = [];
  for (let i = props.from; i < props.to; i++) {
    const line = props.hunk.lines[i];
    const n = props.numbers[i];
    out.push(
      <div key={i} className={`diff-line diff-${line.kind === '+' ? 'add' : line.kind === '-' ? 'del' : 'ctx'}`}>
        <span className="diff-no">{n.old ?? ''}</span>
        <span className="diff-no">{n.now ?? ''}</span>
        {line.kind}
        {line.text}
      </div>,
    );
  }
  return out;
});

// A hunk with its first `shown` lines drawn. Drawn again only when one of
// those changes: the undo callback of an earlier drawing acts the same.
const HunkView = memo(
  function HunkView(props: { hunk: Hunk; shown: number; busy: boolean; onUndo: () => void }) {
    const { hunk, shown } = props;
    const numbers = useMemo(() => numbered(hunk), [hunk]);
    const chunks: number[] = [];
    for (let from = 0; from < shown; from += CHUNK) chunks.push(from);
    return (
      <div className="hunk" data-testid="hunk">
        <div className="row">
          <code className="grow hunk-header">{hunk.header}</code>
          <button data-testid="hunk-undo" disabled={props.busy} onClick={props.onUndo}>
            Undo
          </button>
        </div>
        <pre className="diff">
          {chunks.map((from) => (
            <LineChunk key={from} hunk={hunk} numbers={numbers} from={from} to={Math.min(shown, from + CHUNK)} />
          ))}
        </pre>
        {shown < hunk.lines.length ? <p className="muted small">{hunk.lines.length - shown} more lines…</p> : null}
      </div>
    );
  },
  (a, b) => a.hunk === b.hunk && a.shown === b.shown && a.busy === b.busy,
);

// REVIEW CHANGES: the run's files and hunks, each hunk undone on its own. The
// review is listed again after every undo, since the later hunks' hashes move.
export function ReviewPage({ runId }: { runId: string }) {
  const review = useLoad(() => invoke<Review>('review_hunks', { runId }), [runId]);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<{ file: FileReview; hunk: Hunk; question: string } | null>(null);

  const undo = async (file: FileReview, hunk: Hunk, confirmDelete: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await invoke<Undone>('review_undo_hunk', {
        runId,
        file: file.path,
        hunkId: hunk.id,
        hunkHash: hunk.hash,
        ...(confirmDelete ? { confirmDelete: true } : {}),
      });
      review.reload();
    } catch (e) {
      if (!confirmDelete && typeof e === 'object' && e && String((e as Error).message).startsWith(DELETE_QUESTION)) {
        setConfirm({ file, hunk, question: (e as Error).message });
      } else {
        setError(e);
        review.reload();
      }
    } finally {
      setBusy(false);
    }
  };

  const r = review.value;
  const total = useMemo(() => drawCost(r?.files ?? []), [r]);
  const [budget, setBudget] = useState(FIRST_LINES);
  useEffect(() => {
    if (budget >= total) return;
    return afterFrame(() => setBudget((b) => b + MORE_LINES));
  }, [budget, total]);
  const plan = useMemo(() => drawPlan(r?.files ?? [], budget), [r, budget]);
  return (
    <div className="page">
      <h1>Review changes</h1>
      <ErrorText error={review.error} />
      <ErrorText error={error} />
      {r ? (
        <>
          {r.in_place ? <Badge kind="warn">in place</Badge> : <Badge kind="ok">own copy</Badge>}
          {r.note ? <p className="muted">{r.note}</p> : null}
          {r.files.length === 0 && !r.note ? <p className="muted">No changes left to review.</p> : null}
          {r.files.map((file, i) => {
            const shares = plan[i];
            if (!shares) return null;
            return (
              <section key={file.path} className="card" data-testid="review-file" data-path={file.path}>
                <h2 className="row">
                  <code className="grow">{file.path}</code>
                  <Badge kind={file.kind === 'deleted' ? 'error' : 'ok'}>{file.kind}</Badge>
                  {file.binary ? <Badge kind="warn">binary</Badge> : null}
                </h2>
                {file.binary ? <p className="muted">A binary change is not shown.</p> : null}
                {!file.binary && file.hunks.length === 0 ? <p className="muted">No lines changed (mode only).</p> : null}
                {shares.map((shown, j) => {
                  const hunk = file.hunks[j];
                  return <HunkView key={`${hunk.id}:${hunk.hash}`} hunk={hunk} shown={shown} busy={busy} onUndo={() => void undo(file, hunk, false)} />;
                })}
              </section>
            );
          })}
          {budget < total ? <p className="muted small">Drawing the rest of the review…</p> : null}
        </>
      ) : null}
      {confirm ? (
        <ConfirmDialog
          title="Delete this file?"
          message={<p>{confirm.question}</p>}
          confirmLabel="Delete file"
          confirmTestId="confirm-delete"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            setConfirm(null);
            void undo(c.file, c.hunk, true);
          }}
        />
      ) : null}
    </div>
  );
}
