// One poll of the page: a refresh that runs under a generation, so that only the newest run
// may store what it found, and the triggers that repeat it (an interval, window focus, the
// document turning visible). The account and the budget poll through it. Touches the
// window's timers, its "focus" event and the document's "visibilitychange" event only.
import { useCallback, useEffect, useRef } from "react";

/** True while no newer run of the same poll has started and the poll's run is unchanged. */
export type IsCurrent = () => boolean;

/** One run of a poll; it stores its results only while `isCurrent()` holds. */
export type PollRun<T> = (isCurrent: IsCurrent) => Promise<T>;

export interface PollingOptions {
  /** Also run on the next turn of the event loop whenever the triggers start (a new run or interval). */
  immediate?: boolean;
  /** Let window focus trigger only while the document is visible (visibility always needs it). */
  focusOnlyWhenVisible?: boolean;
  /** Called at every trigger just before its run; direct calls of `refresh` skip it. */
  onTrigger?: () => void;
}

/**
 * Runs `run` on every trigger while `intervalMs` is a positive number (none otherwise) and
 * returns `refresh`, which runs it now. Every run, triggered or direct, takes a new
 * generation. A new `run` (the caller's inputs changed) also ends the generation of every
 * run in flight and restarts the triggers; a new interval restarts the triggers and keeps
 * the runs in flight current.
 */
export function usePolling<T>(run: PollRun<T>, intervalMs: number | undefined, options: PollingOptions = {}): () => Promise<T> {
  const { immediate = false, focusOnlyWhenVisible = false } = options;
  const generation = useRef(0);
  const onTrigger = useRef(options.onTrigger);
  onTrigger.current = options.onTrigger;

  const refresh = useCallback(() => {
    const mine = ++generation.current;
    return run(() => mine === generation.current);
  }, [run]);

  // Runs of a replaced `run` belong to inputs that no longer hold.
  useEffect(
    () => () => {
      generation.current += 1;
    },
    [run],
  );

  const polling = intervalMs !== undefined && intervalMs > 0;
  useEffect(() => {
    if (!polling) return undefined;
    const trigger = () => {
      onTrigger.current?.();
      // A run reports its failures through its own state; a trigger has no one to tell.
      refresh().catch(() => {});
    };
    const visible = () => document.visibilityState === "visible";
    const onFocus = () => {
      if (!focusOnlyWhenVisible || visible()) trigger();
    };
    const onVisibility = () => {
      if (visible()) trigger();
    };
    const first = immediate ? window.setTimeout(trigger, 0) : undefined;
    const interval = window.setInterval(trigger, intervalMs);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(interval);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [polling, intervalMs, refresh, immediate, focusOnlyWhenVisible]);

  return refresh;
}
