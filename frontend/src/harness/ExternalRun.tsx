// Parts of a run's view for external agents: the context event as a picture,
// the driver's launch notes set apart, and the undo warning.
import { envNames, isLaunchNote, launchKind, NOT_CHECKPOINTED, windowShare, type ContextEvent } from './harness';
import './harness.css';
import { countText, numberText } from '../ui/text';


export function ContextPicture({ event }: { event: ContextEvent }) {
  const share = windowShare(event);
  const objective = event.items.find((i) => i.kind === 'objective');
  const flags = event.items.find((i) => i.kind === 'flags');
  const env = event.items.find((i) => i.kind === 'env');
  const names = env ? envNames(env.detail) : null;
  return (
    <figure className="card ctx-picture" data-testid="context-picture">
      <div>
        <div className="small">
          {objective?.name ?? 'Objective'}: {countText(event.total, 'token')}
          {event.window ? ` of ${numberText(event.window)} (${((share ?? 0) * 100).toFixed(1)}%)` : ' · window unknown'}
        </div>
        {share !== null ? (
          <div
            className="ctx-bar"
            role="meter"
            aria-label="Objective against the context window"
            aria-valuemin={0}
            aria-valuemax={event.window ?? 0}
            aria-valuenow={event.total}
          >
            <div className="ctx-fill" style={{ width: `${share * 100}%` }} />
          </div>
        ) : null}
        <figcaption className="muted small">{event.note}</figcaption>
      </div>
      <div>
        {flags ? (
          <>
            <div className="small">{flags.name}</div>
            <pre className="ctx-flags" data-testid="context-flags">
              {flags.detail}
            </pre>
          </>
        ) : null}
        {names ? (
          <div className="ctx-env" data-testid="context-env">
            {names.set.length ? (
              <div>
                Set: {names.set.map((n) => <code key={n}>{n}</code>)}
              </div>
            ) : null}
            {names.cleared.length ? (
              <div>
                Cleared: {names.cleared.map((n) => <code key={n}>{n}</code>)}
              </div>
            ) : null}
          </div>
        ) : null}
      </div>
    </figure>
  );
}

// The driver's notes before the program starts, in order.
export function LaunchNotes({ notes }: { notes: readonly string[] }) {
  const launch = notes.filter((n) => isLaunchNote(n) && n !== NOT_CHECKPOINTED);
  if (!launch.length) return null;
  return (
    <ul className="launch-notes" data-testid="launch-notes" aria-label="Launch notes">
      {launch.map((n, i) => (
        <li key={i} className={launchKind(n) === 'web' ? 'launch-warning' : undefined} data-kind={launchKind(n)}>
          {n}
        </li>
      ))}
    </ul>
  );
}

// Splits a run's notes into the driver's and the program's own.
export function splitNotes(notes: readonly string[]): { launch: string[]; program: string[] } {
  const launch: string[] = [];
  const program: string[] = [];
  for (const n of notes) (isLaunchNote(n) ? launch : program).push(n);
  return { launch, program };
}

// Beside the run's undo, for runs whose changes have no checkpoints.
export function UndoWarning({ notes }: { notes: readonly string[] }) {
  if (!notes.includes(NOT_CHECKPOINTED)) return null;
  return (
    <p className="undo-warning" role="note" data-testid="not-checkpointed">
      ⚠ {NOT_CHECKPOINTED}
    </p>
  );
}
