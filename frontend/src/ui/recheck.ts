// Status lines of the local model server that correct themselves: while the
// server does not answer, its status is read again every few seconds, so a
// "Could not connect…" line clears once the server is up.
import { usePoll } from '../preview/poll';

export const SERVER_RECHECK_MS = 5000;

export function useRecheckWhileDown<T>(down: boolean, read: () => Promise<T>, onAnswer: (answer: T) => void): void {
  usePoll(() => read().then(onAnswer, () => undefined), SERVER_RECHECK_MS, down);
}
