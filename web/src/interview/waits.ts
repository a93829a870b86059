// The waits of a recording's relay client and its saving: a plain pause, the growing delays
// between attempts, and waits that a signal cuts short. Timers only; touches nothing else.

/** Resolves after `ms`. */
export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The wait after the failure of attempt `attempt` (from 0): `base`, twice that, and so on, at most `max`. */
export const growingDelay = (base: number, max: number, attempt: number) => Math.min(max, base * 2 ** attempt);

/** Resolves true once `work` has settled, or false as soon as `signal` aborts. */
export function within(work: Promise<unknown>, signal: AbortSignal): Promise<boolean> {
  if (signal.aborted) return Promise.resolve(false);
  return new Promise<boolean>((resolve) => {
    const cut = () => resolve(false);
    signal.addEventListener("abort", cut, { once: true });
    work.then(
      () => resolve(true),
      () => resolve(true),
    ).finally(() => signal.removeEventListener("abort", cut));
  });
}

/** Resolves true after `ms`, or false as soon as `signal` aborts. */
export function pause(ms: number, signal: AbortSignal): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const waited = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return within(waited, signal).finally(() => clearTimeout(timer));
}
