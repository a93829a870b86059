// Pure rules of the history list: what a list reply may set, the search text, and the lines
// an entry shows.
import { localize } from "../i18n/uiLanguage";

export const MAX_HISTORY_SEARCH = 200;

/** The first `limit` UTF-16 units, never ending in the first half of a surrogate pair. */
export function cutText(text: string, limit: number): string {
  const cut = String(text).slice(0, limit);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

/** The number of pages a reply says, when it is a whole number of at least 1; else 1. */
export function replyPages(value: unknown): number {
  return Number.isSafeInteger(value) && (value as number) >= 1 ? (value as number) : 1;
}

/** The page a reply says, when it is a whole number from 1 to max(1, pages); else null. */
export function replyPage(value: unknown, pages: number): number | null {
  return Number.isSafeInteger(value) && (value as number) >= 1 && (value as number) <= Math.max(1, pages)
    ? (value as number)
    : null;
}

/** The total a reply says, when it is a whole number of at least 0; else `fallback`. */
export function replyTotal(value: unknown, fallback: number): number {
  return Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : fallback;
}

/** " · {0} 分钟" for a duration above 0 (at least one minute), else "". */
export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "";
  return localize(" · {0} 分钟", Math.max(1, Math.round(seconds / 60)));
}

/** What an entry says of its transcript, with its duration. */
export function entryMeta(transcriptCount: number | null, durationSeconds: number | null): string {
  const count =
    typeof transcriptCount === "number" && Number.isFinite(transcriptCount)
      ? `${transcriptCount}${localize("段转写")}`
      : localize("打开查看原文");
  return count + durationText(durationSeconds);
}

/** A creation time in the interface language's local form; "—" when it could not be read. */
export function entryTime(createdAt: number, language: string): string {
  if (!Number.isFinite(createdAt)) return "—";
  return new Date(createdAt).toLocaleString(language === "zh" ? "zh-CN" : "en-US");
}
