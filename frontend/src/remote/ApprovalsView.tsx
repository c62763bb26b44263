// The approvals queue: agent tool calls and flow steps waiting for a yes or no.
import type { ApprovalItem as QueueItem } from '../agents/records';
import { ErrorLine, useAction, useGet, usePhone } from './common';

// The queue's rows, as the computer's approvals list gives them.
export type Approval = QueueItem;

export function ApprovalItem({ item, onDone }: { item: Approval; onDone: () => void }) {
  const api = usePhone();
  const action = useAction();
  const answer = async (allow: boolean) => {
    const ok = await action.run(() => api.request('POST', '/api/approvals/resolve', { id: item.id, allow }));
    if (ok !== undefined) onDone();
  };
  return (
    <div className="ph-box ph-approval" data-testid="approval-item">
      <div className="ph-card-title">{item.tool}</div>
      <div className="ph-muted">{item.source}</div>
      {item.summary ? <p>{item.summary}</p> : null}
      {item.detail ? <pre className="ph-pre">{item.detail}</pre> : null}
      <div className="ph-row">
        <button type="button" data-testid="approval-allow" disabled={action.busy} onClick={() => answer(true)}>
          Allow
        </button>
        <button type="button" className="ph-danger" data-testid="approval-deny" disabled={action.busy} onClick={() => answer(false)}>
          Deny
        </button>
      </div>
      <ErrorLine text={action.error} />
    </div>
  );
}

export function ApprovalsView() {
  const list = useGet<Approval[]>('/api/approvals', 3000);
  return (
    <section>
      <h1>Approvals</h1>
      <ErrorLine text={list.error} />
      {list.data && !list.data.length ? <p className="ph-muted">Nothing is waiting for you.</p> : null}
      {(list.data ?? []).map((a) => (
        <ApprovalItem key={a.id} item={a} onDone={list.reload} />
      ))}
    </section>
  );
}
