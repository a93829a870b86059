// A timer for any delay. Browsers fire a timer of more than 2,147,483,647 ms at once, so a
// longer delay is waited for in pieces, each re-armed with the time that is still left.
import { MAX_TIMER_MS } from "./signInRules";

/** Calls `callback` once `delayMs` have passed (never for an infinite delay); returns the cancel. */
export function setLongTimeout(callback: () => void, delayMs: number): () => void {
  const delay = Number.isNaN(delayMs) ? 0 : Math.max(0, delayMs);
  const due = Date.now() + delay;
  let handle = 0;
  let cancelled = false;
  const step = () => {
    if (cancelled) return;
    const left = due - Date.now();
    if (left > 0) handle = window.setTimeout(step, Math.min(left, MAX_TIMER_MS));
    else callback();
  };
  handle = window.setTimeout(step, Math.min(delay, MAX_TIMER_MS));
  return () => {
    cancelled = true;
    window.clearTimeout(handle);
  };
}
