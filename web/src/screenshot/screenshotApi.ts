// The solver's calls: the two screen-capture commands of the host, and the solve request to
// the service with its reply read within a bound.
import { SCREENSHOT_PATH, apiFetch } from "../api/client";
import { localize } from "../i18n/uiLanguage";
import { invoke } from "../platform/host";
import { readDisplays, type DisplayInfo } from "./screenshotRules";

/** Longest capture answer the host can give: a data URL of a 2,000,000-byte JPEG. */
export const MAX_CAPTURE_URL_LENGTH = 2_666_691;
/** Largest solve reply that is read; an answer this long is no answer to show. */
export const MAX_SOLVE_REPLY_BYTES = 4_000_000;

const CAPTURE_URL = /^data:image\/(?:png|jpeg);base64,[A-Za-z0-9+/]+={0,2}$/;

export async function listScreenshotDisplays(): Promise<DisplayInfo[]> {
  return readDisplays(await invoke("list_screenshot_displays"));
}

/**
 * One screenshot of a display: a PNG or JPEG data URL, or null when the user gave up the region
 * selection. Anything else the host might answer is refused rather than queued.
 */
export async function captureScreenshot(displayId: number, region: boolean): Promise<string | null> {
  const reply = await invoke<unknown>("capture_screenshot", { displayId, region });
  if (reply === null) return null;
  if (typeof reply !== "string" || reply.length > MAX_CAPTURE_URL_LENGTH || !CAPTURE_URL.test(reply)) {
    throw localize("截图数据无效，请重试。");
  }
  return reply;
}

export interface SolveReply {
  answer: string;
  sessionId: string;
}

async function readTextWithin(response: Response, limit: number): Promise<string> {
  const reader = response.body?.getReader();
  if (!reader) return "";
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw new Error(localize("解题结果过大，无法显示。"));
    }
    parts.push(value);
  }
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.byteLength;
  }
  return new TextDecoder().decode(joined);
}

/** Sends a solve body; resolves with a reply that holds a non-empty answer, else fails. */
export async function postScreenshotSolve(token: string, body: string, signal: AbortSignal): Promise<SolveReply> {
  const response = await apiFetch(SCREENSHOT_PATH, token, { method: "POST", body, signal });
  const reply = JSON.parse(await readTextWithin(response, MAX_SOLVE_REPLY_BYTES)) as unknown;
  const record = typeof reply === "object" && reply !== null ? (reply as Record<string, unknown>) : {};
  if (typeof record.answer !== "string" || record.answer === "") {
    throw new Error(localize("没有收到解题结果，请重试。"));
  }
  return { answer: record.answer, sessionId: typeof record.sessionId === "string" ? record.sessionId : "" };
}
