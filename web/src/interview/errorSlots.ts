// The error line of a live interview, kept per cause: each cause sets and clears only its own
// text, and the line shows the newest text still standing. So a reconnect that succeeds
// clears the relay's text but never hides an upload or capture failure, which stay until
// their own cause clears them (or the user starts anew).
export type ErrorSlot = "start" | "relay" | "capture" | "upload" | "answer" | "finish";

export interface ErrorSlots {
  /** Texts by slot with the order in which they were set (higher is newer). */
  readonly entries: Readonly<Partial<Record<ErrorSlot, { text: string; order: number }>>>;
  readonly next: number;
}

export const NO_ERRORS: ErrorSlots = { entries: {}, next: 0 };

/** Sets one slot; an empty text clears it. */
export function setErrorSlot(slots: ErrorSlots, slot: ErrorSlot, text: string): ErrorSlots {
  const current = slots.entries[slot];
  if (!text) {
    if (!current) return slots;
    const entries = { ...slots.entries };
    delete entries[slot];
    return { entries, next: slots.next };
  }
  return { entries: { ...slots.entries, [slot]: { text, order: slots.next } }, next: slots.next + 1 };
}

/** The text to show: the newest standing one, or empty. */
export function shownError(slots: ErrorSlots): string {
  let shown = "";
  let newest = -1;
  for (const entry of Object.values(slots.entries)) {
    if (entry && entry.order > newest) {
      newest = entry.order;
      shown = entry.text;
    }
  }
  return shown;
}
