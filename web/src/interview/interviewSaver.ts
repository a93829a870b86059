// The saving of one recording: its interview record, created with retries while the recording
// runs and while its stop may still save; every final segment uploaded to that record, finals
// recognised before it exists once it does; a final whose quick attempts all fail kept pending,
// never dropped, and tried again after the recording's next successful request, after each
// relay reconnect and once more before the finish; and the finish, retried while the stop's
// bound lasts. Talks to the service only through the interview API; knows nothing of React,
// the relay or the device.
import { localize } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import { describeError } from "./answerContext";
import {
  CREATE_TIMEOUT_MS,
  FINISH_TIMEOUT_MS,
  UPLOAD_TIMEOUT_MS,
  createInterview,
  finishInterview,
  isTransientFailure,
  uploadTranscriptSegment,
} from "./interviewApi";
import type { InterviewId, TranscriptSegment } from "./records";
import { growingDelay, pause, sleep, within } from "./waits";

/** Quick attempts of each upload, 500, 1,000 and 2,000 ms apart. */
export const UPLOAD_ATTEMPTS = 4;
export const UPLOAD_RETRY_BASE_MS = 500;
/** Waits between creation attempts: 1, 2, 4 and 8 s, then 15 s for as long as it is retried. */
export const CREATE_RETRY_BASE_MS = 1_000;
export const CREATE_RETRY_MAX_MS = 15_000;
/** Waits between finish attempts: 1, 2 and 4 s, then 8 s while the stop's bound lasts. */
export const FINISH_RETRY_BASE_MS = 1_000;
export const FINISH_RETRY_MAX_MS = 8_000;

/** Limits a test may shorten; every one has the product's value by default. */
export interface SavingLimits {
  createTimeoutMs?: number;
  createRetryBaseMs?: number;
  uploadTimeoutMs?: number;
  uploadRetryBaseMs?: number;
  finishTimeoutMs?: number;
  finishRetryBaseMs?: number;
}

export interface InterviewSaverOptions {
  /** The access token of each request: read anew for every attempt, so a renewal applies. */
  accessToken: () => string;
  /** The preferences in force at the recording's start. */
  preferences: AnswerPreferences;
  limits?: SavingLimits;
  /**
   * The saving's standing text, or "" once nothing stands: a creation being retried, or the
   * last failure of finals not yet stored.
   */
  onNotice?: (text: string) => void;
}

/** One recording's interview record, its uploads and its finish. */
export class InterviewSaver {
  private readonly options: InterviewSaverOptions;
  private id: InterviewId | "" = "";
  private creation: Promise<InterviewId | null> | null = null;
  // Aborted when the saving ends before the interview exists (its stop's bound, a sign-out):
  // no creation attempt follows, and the one under way is abandoned.
  private readonly creating = new AbortController();
  private cancelled = false;
  /** Finals recognised before the interview existed, in their order. */
  private readonly waiting = new Map<string, TranscriptSegment>();
  /** Finals whose attempts have failed so far, tried again on the occasions above. */
  private readonly pending = new Map<string, TranscriptSegment>();
  private readonly stored = new Set<string>();
  private readonly inFlight = new Map<string, Promise<void>>();
  private creationText = "";
  private uploadText = "";
  private shownText = "";

  constructor(options: InterviewSaverOptions) {
    this.options = options;
  }

  /** The interview's id; empty until it exists. */
  get interviewId(): InterviewId | "" {
    return this.id;
  }

  /** Whether a stop has something to save: the creation has begun and nothing cancelled it. */
  get active(): boolean {
    return this.creation !== null && !this.cancelled;
  }

  /**
   * Creates the interview (the first call begins it; later ones share it). A transient failure
   * is retried with growing waits until the interview exists or the saving ends; resolves with
   * the id, or null when the saving ended first. Rejects with the service's refusal.
   */
  create(): Promise<InterviewId | null> {
    this.creation ??= this.createWithRetries();
    return this.creation;
  }

  /** A final segment of the recording: uploaded now, or once the interview exists. */
  addFinal(segment: TranscriptSegment): void {
    if (this.cancelled || this.stored.has(segment.id)) return;
    if (this.id === "") this.waiting.set(segment.id, segment);
    else this.upload(segment, UPLOAD_ATTEMPTS);
  }

  /** Tries every pending final once more (the relay is back, the service answers again). */
  retryPending(): void {
    for (const segment of Array.from(this.pending.values())) this.upload(segment, 1);
  }

  /**
   * The stop's saving: waits for `closing` (the relay's last results, the device stop), for
   * the interview's creation and for every upload, tries the pending finals once more, and
   * finishes the interview with `durationSeconds`. When `giveUp` aborts (the stop's bound has
   * passed) the waits end, the creation is abandoned, and a finish is sent with what has been
   * stored, once. Resolves with the text to show, "" when the interview is saved or there was
   * nothing to save.
   */
  async save(durationSeconds: number, closing: Promise<unknown>, giveUp: AbortSignal): Promise<string> {
    if (!this.creation || this.cancelled) return "";
    const creation = this.creation;
    const abandon = () => this.creating.abort();
    if (giveUp.aborted) abandon();
    else giveUp.addEventListener("abort", abandon, { once: true });
    try {
      await within(closing, giveUp);
      let id: InterviewId | null;
      try {
        id = await creation;
      } catch (refusal) {
        return `${localize("创建面试会话失败")}：${describeError(refusal)}`;
      }
      if (this.cancelled) return "";
      if (id === null) return localize("录音已停止，但面试记录未能保存。");
      await within(this.settled(), giveUp);
      this.retryPending();
      await within(this.settled(), giveUp);
      if (this.cancelled) return "";
      return await this.finish(id, durationSeconds, giveUp);
    } finally {
      giveUp.removeEventListener("abort", abandon);
    }
  }

  /** Nothing of this recording is sent any more (sign-out, the page's end). */
  cancel(): void {
    this.cancelled = true;
    this.creating.abort();
    this.waiting.clear();
    this.pending.clear();
  }

  private limit(name: keyof SavingLimits, fallback: number): number {
    return this.options.limits?.[name] ?? fallback;
  }

  private async createWithRetries(): Promise<InterviewId | null> {
    const { signal } = this.creating;
    const timeoutMs = this.limit("createTimeoutMs", CREATE_TIMEOUT_MS);
    const retryBaseMs = this.limit("createRetryBaseMs", CREATE_RETRY_BASE_MS);
    for (let attempt = 0; ; attempt += 1) {
      if (signal.aborted) return null;
      try {
        const { id } = await createInterview(this.options.accessToken(), this.options.preferences, timeoutMs, signal);
        this.id = id;
        this.setCreationText("");
        for (const segment of this.waiting.values()) this.upload(segment, UPLOAD_ATTEMPTS);
        this.waiting.clear();
        return id;
      } catch (failure) {
        if (signal.aborted) return null;
        if (!isTransientFailure(failure)) {
          this.setCreationText("");
          throw failure;
        }
        this.setCreationText(localize("面试会话暂时无法创建，正在重试：{0}", describeError(failure)));
      }
      if (!(await pause(growingDelay(retryBaseMs, CREATE_RETRY_MAX_MS, attempt), signal))) return null;
    }
  }

  private upload(segment: TranscriptSegment, attempts: number): void {
    const { id } = segment;
    if (this.cancelled || this.stored.has(id) || this.inFlight.has(id)) return;
    const interviewId = this.id;
    const timeoutMs = this.limit("uploadTimeoutMs", UPLOAD_TIMEOUT_MS);
    const retryBaseMs = this.limit("uploadRetryBaseMs", UPLOAD_RETRY_BASE_MS);
    const run = (async () => {
      let failure: unknown;
      for (let attempt = 0; attempt < attempts; attempt += 1) {
        if (this.cancelled) return;
        try {
          await uploadTranscriptSegment(this.options.accessToken(), interviewId, segment, timeoutMs);
          this.onStored(id);
          return;
        } catch (reason) {
          failure = reason;
        }
        if (attempt < attempts - 1) await sleep(retryBaseMs * 2 ** attempt);
      }
      if (this.cancelled) return;
      this.pending.set(id, segment);
      this.uploadText = failure instanceof Error ? failure.message : localize("转写记录暂时无法保存");
      this.report();
    })().finally(() => {
      this.inFlight.delete(id);
    });
    this.inFlight.set(id, run);
  }

  private onStored(id: string): void {
    this.stored.add(id);
    this.pending.delete(id);
    this.report();
    // The service answers again: what waits goes now.
    this.retryPending();
  }

  // Until every upload has settled, those that a settled one set off included.
  private async settled(): Promise<void> {
    while (this.inFlight.size > 0) await Promise.allSettled(Array.from(this.inFlight.values()));
  }

  private async finish(id: InterviewId, durationSeconds: number, giveUp: AbortSignal): Promise<string> {
    const timeoutMs = this.limit("finishTimeoutMs", FINISH_TIMEOUT_MS);
    const retryBaseMs = this.limit("finishRetryBaseMs", FINISH_RETRY_BASE_MS);
    for (let attempt = 0; ; attempt += 1) {
      try {
        await finishInterview(this.options.accessToken(), id, durationSeconds, timeoutMs);
        return "";
      } catch (failure) {
        if (!isTransientFailure(failure)) break;
      }
      if (!(await pause(growingDelay(retryBaseMs, FINISH_RETRY_MAX_MS, attempt), giveUp)) || this.cancelled) break;
    }
    return this.cancelled ? "" : localize("录音已停止，但结束状态未同步。请重新打开记录检查。");
  }

  private setCreationText(text: string): void {
    this.creationText = text;
    this.report();
  }

  private report(): void {
    const text = this.creationText || (this.pending.size > 0 ? this.uploadText : "");
    if (text === this.shownText) return;
    this.shownText = text;
    this.options.onNotice?.(text);
  }
}
