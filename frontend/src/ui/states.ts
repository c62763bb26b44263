// The words and colours of run, arena and node states.

const WORDS: Record<string, string> = {
  running: 'Running',
  waiting_approval: 'Waiting for you',
  waiting: 'Waiting',
  queued: 'Queued',
  done: 'Done',
  failed: 'Failed',
  error: 'Failed',
  timeout: 'Timed out',
  stopped: 'Stopped',
  interrupted: 'Interrupted',
  accepted: 'Accepted',
  discarded: 'Discarded',
};

export function stateText(state: string | null | undefined): string {
  if (!state) return 'Unknown';
  const known = WORDS[state];
  if (known) return known;
  const words = state.replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The badge kind: done green, failures red, work under way amber.
export function stateKind(state: string | null | undefined): string {
  switch (state) {
    case 'done':
    case 'accepted':
      return 'ok';
    case 'failed':
    case 'error':
    case 'timeout':
      return 'error';
    case 'running':
    case 'waiting_approval':
    case 'waiting':
    case 'queued':
      return 'warn';
    default:
      return 'idle';
  }
}
