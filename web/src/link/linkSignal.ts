// Signalling of the phone link through the service: POST "/api/desktop/link" with one of
// four actions. The service only relays the set-up; the two devices then talk directly.
import { apiFetch } from "../api/client";

export const LINK_SIGNAL_PATH = "/api/desktop/link";

export type LinkSignal =
  | { action: "prepare"; id: string; token: string }
  | { action: "publish"; id: string; offer: string }
  | { action: "poll"; id: string }
  | { action: "close"; id: string };

/** Sends one signal and gives the reply's JSON; a reply that is no JSON fails like a bad status. */
export async function postLinkSignal(signal: LinkSignal, accessToken: string, abort?: AbortSignal): Promise<unknown> {
  const response = await apiFetch(LINK_SIGNAL_PATH, accessToken, { method: "POST", body: JSON.stringify(signal), signal: abort });
  return (await response.json()) as unknown;
}

/** The expiry of a "prepare" reply in Unix milliseconds, or null when it does not parse. */
export function replyExpiry(reply: unknown): { text: string; at: number } | null {
  const value = typeof reply === "object" && reply !== null ? (reply as { expiresAt?: unknown }).expiresAt : undefined;
  if (typeof value !== "string" && typeof value !== "number") return null;
  const at = new Date(value).getTime();
  return Number.isFinite(at) ? { text: String(value), at } : null;
}

/** The phone's answer of a "poll" reply; "" while the phone has not answered. */
export function replyAnswer(reply: unknown): string {
  const value = typeof reply === "object" && reply !== null ? (reply as { answer?: unknown }).answer : undefined;
  return typeof value === "string" ? value : "";
}
