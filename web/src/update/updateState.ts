// The self-update's pure parts: what the widget shows, the button's text, semantic versions,
// the reading of a check's answer and the download's progress.
import { localize } from "../i18n/uiLanguage";

export type UpdateStatus = "idle" | "checking" | "available" | "current" | "installing" | "error";

export interface UpdateState {
  state: UpdateStatus;
  /** The running version; empty until the host has told it. */
  currentVersion: string;
  /** The version found; empty when none. */
  version: string;
  notes: string;
  /** Whole per cent 0..100; null before the download starts and while its size is unknown. */
  progress: number | null;
  error: string;
}

export const INITIAL_UPDATE_STATE: UpdateState = Object.freeze({
  state: "idle",
  currentVersion: "",
  version: "",
  notes: "",
  progress: null,
  error: "",
});

export function updateButtonLabel({ state, progress, version }: Pick<UpdateState, "state" | "progress" | "version">): string {
  switch (state) {
    case "checking":
      return localize("正在检查…");
    case "installing":
      return localize("自动更新中{0}", progress === null ? "…" : ` ${progress}%`);
    case "available":
      return localize("更新到 {0}", version);
    case "current":
      return localize("已是最新版本");
    case "error":
      return localize("重新检查更新");
    default:
      return localize("检查更新");
  }
}

/**
 * An answer of the updater that is not what it must be. It has no text of its own, so the
 * step shows its fallback ("暂时无法检查更新" for a check, "更新安装失败" for a download).
 */
export class InvalidUpdateAnswer extends Error {
  constructor() {
    super("");
    this.name = "InvalidUpdateAnswer";
  }
}

const NUMERIC = "0|[1-9]\\d*";
const IDENTIFIER = `(?:${NUMERIC}|\\d*[a-zA-Z-][0-9a-zA-Z-]*)`;
const SEMVER = new RegExp(
  `^(${NUMERIC})\\.(${NUMERIC})\\.(${NUMERIC})(?:-(${IDENTIFIER}(?:\\.${IDENTIFIER})*))?(?:\\+[0-9a-zA-Z-]+(?:\\.[0-9a-zA-Z-]+)*)?$`,
);

export function isSemanticVersion(text: unknown): text is string {
  return typeof text === "string" && SEMVER.test(text);
}

// Digit strings of any length, compared as numbers.
function compareDigits(a: string, b: string): number {
  return a.length !== b.length ? a.length - b.length : a < b ? -1 : a > b ? 1 : 0;
}

/** Semantic-version precedence of a and b (negative, 0, positive); null when one is no version. */
export function compareVersions(a: string, b: string): number | null {
  const left = SEMVER.exec(a);
  const right = SEMVER.exec(b);
  if (!left || !right) return null;
  for (let i = 1; i <= 3; i += 1) {
    const order = compareDigits(left[i], right[i]);
    if (order !== 0) return Math.sign(order);
  }
  const [leftPre, rightPre] = [left[4], right[4]];
  if (leftPre === undefined || rightPre === undefined) {
    // A pre-release ranks below its release.
    return leftPre === rightPre ? 0 : leftPre === undefined ? 1 : -1;
  }
  const leftIds = leftPre.split(".");
  const rightIds = rightPre.split(".");
  for (let i = 0; i < Math.min(leftIds.length, rightIds.length); i += 1) {
    const [x, y] = [leftIds[i], rightIds[i]];
    const [xNumeric, yNumeric] = [/^\d+$/.test(x), /^\d+$/.test(y)];
    let order: number;
    if (xNumeric && yNumeric) order = compareDigits(x, y);
    else if (xNumeric !== yNumeric) order = xNumeric ? -1 : 1;
    else order = x < y ? -1 : x > y ? 1 : 0;
    if (order !== 0) return Math.sign(order);
  }
  return Math.sign(leftIds.length - rightIds.length);
}

/** An update the host found, read from its check answer. */
export interface FoundUpdate {
  rid: number;
  version: string;
  notes: string;
  /** The running version as the host reported it with the answer ("" when it did not). */
  currentVersion: string;
}

/** The handle of a check answer, when it has a usable one (to release a refused answer). */
export function answerHandle(answer: Record<string, unknown>): number | null {
  return Number.isSafeInteger(answer.rid) ? (answer.rid as number) : null;
}

/** Reads a check's answer: a handle, a semantic version, and notes that are text or none. */
export function readFoundUpdate(answer: unknown): FoundUpdate {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) throw new InvalidUpdateAnswer();
  const record = answer as Record<string, unknown>;
  const rid = answerHandle(record);
  const { version, body, currentVersion } = record;
  if (rid === null || !isSemanticVersion(version)) throw new InvalidUpdateAnswer();
  if (body !== undefined && body !== null && typeof body !== "string") throw new InvalidUpdateAnswer();
  return {
    rid,
    version,
    notes: typeof body === "string" ? body : "",
    currentVersion: typeof currentVersion === "string" ? currentVersion : "",
  };
}

const isCount = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;

/** Follows a download's events; a malformed event marks the whole download as failed. */
export class DownloadProgress {
  total = 0;
  received = 0;
  malformed = false;

  /** The progress to show after `event`, or undefined when the event changes nothing. */
  apply(event: unknown): number | null | undefined {
    const message = typeof event === "object" && event !== null ? (event as { event?: unknown; data?: unknown }) : {};
    const data = (typeof message.data === "object" && message.data !== null ? message.data : {}) as Record<string, unknown>;
    switch (message.event) {
      case "Started": {
        const length = data.contentLength;
        if (length !== undefined && length !== null && !isCount(length)) {
          this.malformed = true;
          return undefined;
        }
        this.total = length ?? 0;
        // Without a size there is nothing to count up from: "…" until the end.
        return this.total > 0 ? 0 : null;
      }
      case "Progress": {
        if (!isCount(data.chunkLength)) {
          this.malformed = true;
          return undefined;
        }
        this.received += data.chunkLength;
        return this.total > 0 ? Math.min(100, Math.round((this.received / this.total) * 100)) : null;
      }
      case "Finished":
        return 100;
      default:
        return undefined;
    }
  }
}
