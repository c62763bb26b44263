import { useState } from 'react';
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

// A unified diff (or any preview) as text, its added and removed lines coloured.
export function DiffText({ text }: { text: string }) {
  return (
    <pre className="diff">
      {text.split('\n').map((line, i) => {
        const kind =
          line.startsWith('+') && !line.startsWith('+++') ? 'add' : line.startsWith('-') && !line.startsWith('---') ? 'del' : 'ctx';
        return (
          <span key={i} className={`diff-line diff-${kind}`}>
            {line}
          </span>
        );
      })}
    </pre>
  );
}

function HunkView(props: { hunk: Hunk; busy: boolean; onUndo: () => void }) {
  const { hunk } = props;
  const numbers = numbered(hunk);
  return (
    <div className="hunk" data-testid="hunk">
      <div className="row">
        <code className="grow hunk-header">{hunk.header}</code>
        <button data-testid="hunk-undo" disabled={props.busy} onClick={props.onUndo}>
          Undo
        </button>
      </div>
      <pre className="diff">
        {hunk.lines.map((line, i) => (
          <div key={i} className={`diff-line diff-${line.kind === '+' ? 'add' : line.kind === '-' ? 'del' : 'ctx'}`}>
            <span className="diff-no">{numbers[i].old ?? ''}</span>
            <span className="diff-no">{numbers[i].now ?? ''}</span>
            {line.kind}
            {line.text}
          </div>
        ))}
      </pre>
    </div>
  );
}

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
          {r.files.map((file) => (
            <section key={file.path} className="card" data-testid="review-file" data-path={file.path}>
              <h2 className="row">
                <code className="grow">{file.path}</code>
                <Badge kind={file.kind === 'deleted' ? 'error' : 'ok'}>{file.kind}</Badge>
                {file.binary ? <Badge kind="warn">binary</Badge> : null}
              </h2>
              {file.binary ? <p className="muted">A binary change is not shown.</p> : null}
              {!file.binary && file.hunks.length === 0 ? <p className="muted">No lines changed (mode only).</p> : null}
              {file.hunks.map((hunk) => (
                <HunkView key={`${hunk.id}:${hunk.hash}`} hunk={hunk} busy={busy} onUndo={() => void undo(file, hunk, false)} />
              ))}
            </section>
          ))}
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
