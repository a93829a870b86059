// How an action that the user or a linked phone set off has ended, for the callers that must
// report it (the phone's receipts) rather than only show it: done; failed, with the text the
// desktop shows for it; cut short before it finished (a stop, a reset, a sign-out, a cancelled
// selection); or not run because other work of the same kind holds it.
export type ActionOutcome =
  | { readonly kind: "done" }
  | { readonly kind: "failed"; readonly error: string }
  | { readonly kind: "cancelled" }
  | { readonly kind: "skipped" };

export const DONE: ActionOutcome = Object.freeze({ kind: "done" });
export const CANCELLED: ActionOutcome = Object.freeze({ kind: "cancelled" });
export const SKIPPED: ActionOutcome = Object.freeze({ kind: "skipped" });

export const failed = (error: string): ActionOutcome => ({ kind: "failed", error });
