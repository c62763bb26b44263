// The event channels of the runs started from this window, for the whole
// application: a run's channel and its folded log outlive the run's page, so
// leaving the page and coming back loses no event. Runs without a feed here
// (continuations, runs started elsewhere or before a restart) are read with
// `agent_get` instead.
import { useSyncExternalStore } from 'react';
import { Channel, invoke } from '../bridge/bridge';
import { RunLog, type AgentEvent, type LogView } from './runLog';

export class RunFeed {
  readonly log = new RunLog();
  readonly channel: Channel<AgentEvent>;
  private listeners = new Set<() => void>();

  constructor() {
    this.channel = new Channel<AgentEvent>((e) => {
      this.log.append([e]);
      for (const cb of [...this.listeners]) cb();
    });
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  view = (): LogView => this.log.get();
}

const feeds = new Map<string, RunFeed>();

export function runFeed(id: string): RunFeed | undefined {
  return feeds.get(id);
}

// Starts a run with a channel of its own and keeps the channel under the new
// run's id; a refused start closes it again.
export async function startRun(config: Record<string, unknown>): Promise<string> {
  const feed = new RunFeed();
  try {
    const id = await invoke<string>('agent_start', { config, onEvent: feed.channel });
    feeds.set(id, feed);
    return id;
  } catch (e) {
    feed.channel.close();
    throw e;
  }
}

const NO_FEED = () => () => undefined;
const NO_VIEW = () => null;

// The folded log of a feed, or null without one.
export function useFeedView(feed: RunFeed | undefined): LogView | null {
  return useSyncExternalStore(feed?.subscribe ?? NO_FEED, feed?.view ?? NO_VIEW, feed?.view ?? NO_VIEW);
}
