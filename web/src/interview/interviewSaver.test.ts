// The saving's own bounds, driven without React on a stand-in for the interview endpoints
// (the live interview's table runs it inside the hook).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { readAnswerPreferences } from "../prefs/preferences";
import { ServiceFailure } from "./interviewApi";
import { InterviewSaver } from "./interviewSaver";
import type { TranscriptSegment } from "./records";

const api = vi.hoisted(() => ({ createInterview: vi.fn(), uploadTranscriptSegment: vi.fn(), finishInterview: vi.fn() }));
vi.mock("./interviewApi", async (importOriginal) => ({ ...(await importOriginal<object>()), ...api }));

const unavailable = () => new ServiceFailure("服务暂时不可用 (503)", 503, true);
const final = (id: string): TranscriptSegment => ({ id, source: "system", text: `${id}?`, committed: true, startedAt: 1 });

function saver(notices: string[] = []) {
  return new InterviewSaver({
    accessToken: () => "tok",
    preferences: readAnswerPreferences({}, "en"),
    onNotice: (text) => notices.push(text),
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  setUiLanguage("zh");
  for (const mock of Object.values(api)) mock.mockReset();
  api.finishInterview.mockResolvedValue(undefined);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the interview's creation", () => {
  it("gives each attempt 15 s, waits 1, 2, 4, 8 s and then 15 s between them, and a stop's bound abandons the one under way", async () => {
    const started: number[] = [];
    const signals: AbortSignal[] = [];
    api.createInterview.mockImplementation((_token: string, _preferences: unknown, timeoutMs: number, signal: AbortSignal) => {
      expect(timeoutMs).toBe(15_000);
      started.push(Date.now());
      signals.push(signal);
      // The seventh attempt hangs: only the bound ends it.
      if (started.length < 7) return Promise.reject(unavailable());
      return new Promise((_resolve, reject) => signal.addEventListener("abort", () => reject(new ServiceFailure("Request cancelled", null, true))));
    });
    const saving = saver();
    const created = saving.create();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(started.map((at, index) => at - (started[index - 1] ?? at))).toEqual([0, 1_000, 2_000, 4_000, 8_000, 15_000, 15_000]);

    const giveUp = new AbortController();
    const saved = saving.save(5, Promise.resolve(), giveUp.signal);
    await vi.advanceTimersByTimeAsync(100_000);
    expect(signals.at(-1)?.aborted).toBe(false);
    giveUp.abort();
    expect(await saved).toBe("录音已停止，但面试记录未能保存。");
    expect(await created).toBeNull();
    expect(signals.at(-1)?.aborted).toBe(true);
    expect([api.createInterview.mock.calls.length, api.finishInterview.mock.calls.length]).toEqual([7, 0]);
  });
});

describe("finals that could not be stored", () => {
  it("stay pending with the text until every one is stored, each retry sending the same segment", async () => {
    api.createInterview.mockResolvedValue({ id: "iv" });
    api.uploadTranscriptSegment.mockRejectedValue(unavailable());
    const notices: string[] = [];
    const saving = saver(notices);
    await saving.create();
    saving.addFinal(final("a"));
    saving.addFinal(final("b"));
    await vi.advanceTimersByTimeAsync(3_500);
    expect(api.uploadTranscriptSegment).toHaveBeenCalledTimes(8);
    expect(notices).toEqual(["服务暂时不可用 (503)"]);

    // The service takes "a" again but still not "b": the text stays.
    api.uploadTranscriptSegment.mockImplementation(async (_token: string, _id: string, segment: TranscriptSegment) => {
      if (segment.id === "b") throw unavailable();
    });
    saving.retryPending();
    await vi.advanceTimersByTimeAsync(0);
    expect(notices).toEqual(["服务暂时不可用 (503)"]);
    // A relay reconnect: "b" goes too.
    api.uploadTranscriptSegment.mockResolvedValue(undefined);
    saving.retryPending();
    await vi.advanceTimersByTimeAsync(0);
    expect(notices).toEqual(["服务暂时不可用 (503)", ""]);
    const sent = api.uploadTranscriptSegment.mock.calls.map((call) => call[2] as TranscriptSegment);
    expect(new Set(sent.filter((segment) => segment.id === "b"))).toEqual(new Set([final("b")]));
    expect(sent.filter((segment) => segment.id === "b")).toHaveLength(6);
    expect(await saving.save(3, Promise.resolve(), new AbortController().signal)).toBe("");
    expect(api.uploadTranscriptSegment).toHaveBeenCalledTimes(11);
  });
});
