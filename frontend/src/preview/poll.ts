// A poll that runs only while its view is shown: each tick waits for the
// previous answer, and nothing is asked while the page is hidden or after
// the view closed.
import { useEffect, useRef } from 'react';

export function usePoll(tick: () => Promise<unknown>, everyMs: number, active: boolean): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let asking = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const wait = () => {
      if (!stopped) timer = setTimeout(fire, everyMs);
    };
    const fire = () => {
      timer = undefined;
      // A hidden page skips the tick; becoming visible again resumes.
      if (stopped || document.visibilityState === 'hidden') return;
      asking = true;
      void latest.current().finally(() => {
        asking = false;
        wait();
      });
    };
    const onVisibility = () => {
      if (document.visibilityState !== 'hidden' && timer === undefined && !asking) wait();
    };
    wait();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [everyMs, active]);
}
