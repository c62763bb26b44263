import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import { navigate } from '../router';
import { ErrorText, formatTime } from '../ui/common';
import type { ApprovalItem } from './records';
import { DiffText } from './DiffText';

export const QUEUE_POLL_MS = 2000;

// The open approvals of agent runs and flows, listed again every 2 s while
// shown; each answered where it was asked.
export function ApprovalsQueue() {
  const [items, setItems] = useState<ApprovalItem[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [open, setOpen] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setItems(await invoke<ApprovalItem[]>('approvals_list'));
    } catch (e) {
      setError(e);
    }
  }, []);

  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), QUEUE_POLL_MS);
    return () => clearInterval(timer);
  }, [load]);

  const answer = async (item: ApprovalItem, allow: boolean) => {
    setError(null);
    try {
      await invoke('approvals_resolve', { id: item.id, allow });
    } catch (e) {
      setError(e);
    }
    await load();
  };

  return (
    <section className="card" data-testid="approvals-queue">
      <h2>
        Waiting for you <span className="badge">{items.length}</span>
      </h2>
      <ErrorText error={error} />
      {items.length === 0 ? <p className="muted">Nothing is waiting for an answer.</p> : null}
      <ul className="cards">
        {items.map((item) => (
          <li key={item.id} className="card" data-testid="approval-item">
            <div className="row">
              <div className="grow">
                <strong>{item.source}</strong> · <code>{item.tool}</code>
                <div className="muted small">
                  {item.summary} · {formatTime(item.since)}
                </div>
              </div>
              <button onClick={() => setOpen(open === item.id ? null : item.id)}>
                {open === item.id ? 'Hide' : 'Details'}
              </button>
              <button data-testid="approval-allow" onClick={() => void answer(item, true)}>
                Allow
              </button>
              <button data-testid="approval-deny" className="danger" onClick={() => void answer(item, false)}>
                Deny
              </button>
            </div>
            {open === item.id ? <DiffText text={item.detail} /> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

// The number of open approvals, for the navigation; read every 2 s.
export function ApprovalsCount() {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let alive = true;
    const load = () =>
      invoke<ApprovalItem[]>('approvals_list').then(
        (items) => alive && setCount(items.length),
        () => alive && setCount(0), // the queue's own page shows why
      );
    void load();
    const timer = setInterval(() => void load(), QUEUE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  if (count === 0) return null;
  return (
    <button className="link" data-testid="approvals-count" onClick={() => navigate('/agents')}>
      Waiting for you <span className="badge badge-warn">{count}</span>
    </button>
  );
}
