import { navigate } from '../router';
import { useReplies } from './replies';

// The replies in progress, on every page: where each runs, and its Stop.
export function RunningReplies() {
  const store = useReplies();
  const all = store.all();
  if (!all.length) return null;
  return (
    <ul className="running-replies" aria-label="Replies in progress" data-testid="running-replies">
      {all.map((r) => (
        <li key={r.chatId}>
          <span className="running-mark" aria-hidden="true" />
          <button className="link grow" title="Open the chat" onClick={() => navigate(`/chat?id=${encodeURIComponent(r.chatId)}`)}>
            {r.title || 'Untitled'}
          </button>
          <button
            className="small"
            data-testid="running-stop"
            aria-label={`Stop the reply in ${r.title}`}
            onClick={() => void store.stop(r.chatId).catch(() => {})}
          >
            Stop
          </button>
        </li>
      ))}
    </ul>
  );
}
