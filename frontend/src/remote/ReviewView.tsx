// A run's changes hunk by hunk; a hunk can be undone, and a hunk that adds a
// whole file is undone only after a second, confirming tap.
import { useState } from 'react';
import { ErrorLine, useAction, useGet, usePhone } from './common';

interface Hunk {
  id: number;
  hash: string;
  header: string;
  new_start: number;
  lines: { kind: string; text: string }[];
}
interface FileReview {
  path: string;
  kind: string;
  binary: boolean;
  hunks: Hunk[];
}
interface Review {
  files: FileReview[];
  in_place: boolean;
  note: string | null;
}

// Line kinds are the unified diff's own marks: "+", "-" or " ".
const mark = (kind: string) => (kind.length === 1 ? kind : ' ');

function HunkBox({ id, file, hunk, onDone }: { id: string; file: string; hunk: Hunk; onDone: () => void }) {
  const api = usePhone();
  const action = useAction();
  const [confirm, setConfirm] = useState(false);
  const undo = async (confirmDelete: boolean) => {
    const done = await action.run(() =>
      api.request('POST', `/api/agents/${encodeURIComponent(id)}/review/undo`, {
        file,
        hunk_id: hunk.id,
        hunk_hash: hunk.hash,
        confirm_delete: confirmDelete,
      }),
    );
    if (done !== undefined) onDone();
  };
  if (action.error?.endsWith('Confirm to delete it.') && !confirm) setConfirm(true);
  return (
    <div className="ph-box">
      <pre className="ph-pre ph-diff">
        {hunk.header}
        {'\n'}
        {hunk.lines.map((l) => `${mark(l.kind)}${l.text}`).join('\n')}
      </pre>
      <button type="button" disabled={action.busy} onClick={() => undo(false)}>
        Undo this change
      </button>
      <ErrorLine text={action.error} />
      {confirm ? (
        <button type="button" className="ph-danger" disabled={action.busy} onClick={() => undo(true)}>
          Delete the file
        </button>
      ) : null}
    </div>
  );
}

export function ReviewView({ id }: { id: string }) {
  const review = useGet<Review>(`/api/agents/${encodeURIComponent(id)}/review`);
  return (
    <section>
      <h1>Review changes</h1>
      <ErrorLine text={review.error} />
      {review.data?.note ? <p className="ph-muted">{review.data.note}</p> : null}
      {review.data && !review.data.files.length ? <p className="ph-muted">No changes to review.</p> : null}
      {(review.data?.files ?? []).map((f) => (
        <div key={f.path}>
          <h2 className="ph-path">
            {f.kind} {f.path}
          </h2>
          {f.binary ? <p className="ph-muted">Binary file.</p> : null}
          {f.hunks.map((h) => (
            <HunkBox key={`${h.id}:${h.hash}`} id={id} file={f.path} hunk={h} onDone={review.reload} />
          ))}
        </div>
      ))}
    </section>
  );
}
