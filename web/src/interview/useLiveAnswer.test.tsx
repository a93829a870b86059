import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { readAnswerPreferences } from "../prefs/preferences";
import { seg } from "../testing/segments";
import { CANCELLED, DONE, failed, type ActionOutcome } from "./actionOutcome";
import { CODE_REQUIREMENT } from "./answerContext";
import type { AnswerRequest } from "./interviewApi";
import type { InterviewId, TranscriptSegment } from "./records";
import { useLiveAnswer, type LiveAnswerOptions } from "./useLiveAnswer";

interface Call {
  request: AnswerRequest;
  resolve: () => void;
  reject: (reason: unknown) => void;
}
const calls: Call[] = [];

vi.mock("./interviewApi", () => ({
  requestAnswer: (request: AnswerRequest) =>
    new Promise<void>((resolve, reject) => {
      calls.push({ request, resolve, reject });
      request.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    }),
}));


function setup(initial: Partial<LiveAnswerOptions> = {}) {
  const segmentsRef = { current: [] as readonly TranscriptSegment[] };
  const interviewIdRef = { current: "iv-1" as InterviewId | "" };
  const errors: string[] = [];
  const onCreditsChanged = vi.fn();
  const props: LiveAnswerOptions = {
    accessToken: "tok-1",
    preferences: readAnswerPreferences({}, "en"),
    segmentsRef,
    interviewIdRef,
    setError: (text) => errors.push(text),
    onCreditsChanged,
    ...initial,
  };
  const hook = renderHook((options: LiveAnswerOptions) => useLiveAnswer(options), { initialProps: props });
  return { ...hook, props, segmentsRef, interviewIdRef, errors, onCreditsChanged };
}

const advance = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  setUiLanguage("zh");
  calls.length = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("automatic answers", () => {
  it("two interviewer finals 500 ms apart give one request 800 ms after the second", async () => {
    const { result, segmentsRef } = setup();
    segmentsRef.current = [seg("q1", "system", "What is Kafka?", 1)];
    act(() => result.current.scheduleAnswer());
    await advance(500);
    segmentsRef.current = [...segmentsRef.current, seg("q2", "system", "And its partitions?", 2)];
    act(() => result.current.scheduleAnswer());
    await advance(799);
    expect(calls).toHaveLength(0);
    await advance(1);
    expect(calls).toHaveLength(1);
    expect(calls[0].request).toMatchObject({ accessToken: "tok-1", interviewId: "iv-1", currentQuestion: "And its partitions?" });
    expect(result.current.isAnswering).toBe(true);
  });

  it("skips the same question with the same settings, but not after a settings change or an empty answer", async () => {
    const { result, rerender, props, segmentsRef, errors } = setup();
    segmentsRef.current = [seg("q", "system", "Why  Rust?", 1)];
    act(() => result.current.scheduleAnswer());
    await advance(800);
    await act(async () => {
      calls[0].request.onText("Because");
      calls[0].resolve();
    });
    segmentsRef.current = [seg("q", "system", " Why Rust? ", 1)];
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(calls).toHaveLength(1);

    rerender({ ...props, preferences: { ...props.preferences, responseLength: "short" } });
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(calls).toHaveLength(2);
    await act(async () => calls[1].resolve()); // no text at all
    expect(errors.at(-1)).toBe("模型没有返回回答，请重试或在设置中切换回答模型。");
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(calls).toHaveLength(3);
  });

  it("reports a missing question or interview instead of starting", async () => {
    const { result, segmentsRef, interviewIdRef, errors } = setup();
    act(() => void result.current.answerCurrentQuestion());
    expect(errors).toEqual(["还没有识别到语音。请对着麦克风提问，或播放面试官的声音后再点击回答。"]);
    segmentsRef.current = [seg("q", "system", "Hi?", 1)];
    interviewIdRef.current = "";
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(errors.at(-1)).toBe("面试会话尚未准备好，请稍后再试。");
    expect(calls).toHaveLength(0);
  });
});

describe("one request at a time", () => {
  it("three triggers during a request leave the last queued; it starts 800 ms after the request ends", async () => {
    const { result, segmentsRef } = setup();
    segmentsRef.current = [seg("q", "system", "First?", 1)];
    act(() => void result.current.answerCurrentQuestion());
    expect(calls).toHaveLength(1);
    act(() => {
      result.current.answerCurrentQuestion("general", "manual");
      result.current.answerCurrentQuestion("code", "manual");
    });
    segmentsRef.current = [...segmentsRef.current, seg("q2", "system", "Second?", 2)];
    act(() => void result.current.answerCurrentQuestion("code", "manual"));
    await act(async () => {
      calls[0].request.onText("A");
      calls[0].resolve();
    });
    await advance(799);
    expect(calls).toHaveLength(1);
    await advance(1);
    expect(calls).toHaveLength(2);
    expect(calls[1].request.currentQuestion).toBe("Second?");
    expect(calls[1].request.answerPreferences.extraRequirements).toBe(CODE_REQUIREMENT);
  });

  it("a code answer for the question of a general one is no duplicate; a manual one never is", async () => {
    const { result, segmentsRef } = setup();
    segmentsRef.current = [seg("q", "system", "Sort it?", 1)];
    for (const [intent, trigger] of [["general", "automatic"], ["code", "automatic"], ["code", "automatic"], ["code", "manual"]] as const) {
      act(() => void result.current.answerCurrentQuestion(intent, trigger));
      const last = calls.at(-1);
      await act(async () => {
        last?.request.onText("x");
        last?.resolve();
      });
    }
    expect(calls.map((call) => call.request.answerPreferences.extraRequirements === CODE_REQUIREMENT)).toEqual([false, true, true]);
  });
});

describe("the answer shown", () => {
  it("keeps the old answer, without its latency, until the first non-blank piece, measures the latency there, then appends", async () => {
    const { result, segmentsRef, onCreditsChanged } = setup();
    segmentsRef.current = [seg("q", "system", "Q?", 1)];
    act(() => void result.current.answerCurrentQuestion());
    await advance(50);
    await act(async () => {
      calls[0].request.onText("old");
      calls[0].resolve();
    });
    expect(result.current.answerLatencyMs).toBe(50);
    act(() => void result.current.answerCurrentQuestion());
    await advance(300);
    act(() => calls[1].request.onText("  "));
    act(() => calls[1].request.onText("\n"));
    expect([result.current.answer, result.current.answerLatencyMs]).toEqual(["old", null]);
    await advance(200);
    act(() => calls[1].request.onText("New"));
    act(() => calls[1].request.onText(" "));
    act(() => calls[1].request.onText("text"));
    expect(result.current.answer).toBe("New text");
    expect(result.current.answerLatencyMs).toBe(500);
    await act(async () => calls[1].resolve());
    expect(onCreditsChanged).toHaveBeenCalledTimes(1);
    await advance(499);
    expect(onCreditsChanged).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(onCreditsChanged).toHaveBeenCalledTimes(2);
    // A request that fails leaves the answer shown, and no latency that would read as its own.
    act(() => void result.current.answerCurrentQuestion());
    await act(async () => calls[2].reject(new Error("服务未及时响应，请重试或切换模型。")));
    expect([result.current.answer, result.current.answerLatencyMs]).toEqual(["New text", null]);
  });

  it("a reset cancels the running request, empties the answer, reports nothing and drops its late text", async () => {
    const { result, segmentsRef, errors } = setup();
    segmentsRef.current = [seg("q", "system", "Q?", 1)];
    act(() => void result.current.answerCurrentQuestion());
    act(() => calls[0].request.onText("partial"));
    act(() => result.current.resetForCapture());
    act(() => calls[0].request.onText(" more"));
    await advance(1_000);
    expect(calls[0].request.signal?.aborted).toBe(true);
    expect([result.current.answer, result.current.isAnswering, result.current.answerLatencyMs]).toEqual(["", false, null]);
    expect(errors).toEqual([""]);
  });

  it("a stop keeps the text so far; a failure shows its message; every request sends the current token", async () => {
    const { result, rerender, props, segmentsRef, errors } = setup();
    segmentsRef.current = [seg("q", "system", "Q?", 1)];
    act(() => void result.current.answerCurrentQuestion());
    act(() => calls[0].request.onText("kept"));
    act(() => result.current.stopForCapture());
    await advance(0);
    expect([result.current.answer, result.current.isAnswering]).toEqual(["kept", false]);
    expect(errors).toEqual([""]);

    rerender({ ...props, accessToken: "tok-2" });
    segmentsRef.current = [...segmentsRef.current, seg("q2", "system", "Next?", 2)];
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(calls[1].request.accessToken).toBe("tok-2");
    await act(async () => calls[1].reject(new Error("回答未完整生成，请重试或切换模型。")));
    expect(errors.at(-1)).toBe("回答未完整生成，请重试或切换模型。");
    act(() => void result.current.answerCurrentQuestion());
    await act(async () => calls[2].reject("plain"));
    expect(errors.at(-1)).toBe("回答生成失败");
  });
});

describe("the outcome of a request", () => {
  /** Keeps what each started request ends with, in the order they end. */
  function watch(run: () => Promise<ActionOutcome>) {
    const seen: ActionOutcome[] = [];
    act(() => void run().then((outcome) => seen.push(outcome)));
    return seen;
  }

  it("is known at the stream's end: done with text, else the text shown; cut short by a stop or a reset", async () => {
    const { result, segmentsRef, errors } = setup();
    const answer = () => result.current.answerCurrentQuestion();
    expect(watch(answer)).toEqual([]);
    await advance(0);
    expect(errors).toEqual(["还没有识别到语音。请对着麦克风提问，或播放面试官的声音后再点击回答。"]);
    segmentsRef.current = [seg("q", "system", "Q?", 1)];

    const cases: [string, (call: Call) => void, ActionOutcome][] = [
      ["text, then the end", (call) => { call.request.onText("A"); call.resolve(); }, DONE],
      ["text, then a broken stream", (call) => { call.request.onText("A"); call.reject(new Error("回答未完整生成，请重试或切换模型。")); }, failed("回答未完整生成，请重试或切换模型。")],
      ["an end without text", (call) => call.resolve(), failed("模型没有返回回答，请重试或在设置中切换回答模型。")],
      ["a stop", (call) => { call.request.onText("A"); result.current.stopForCapture(); }, CANCELLED],
      ["a reset", () => result.current.resetForCapture(), CANCELLED],
    ];
    for (const [name, end, expected] of cases) {
      const seen = watch(answer);
      await advance(0);
      expect(seen, `${name}: pending while the stream runs`).toEqual([]);
      await act(async () => end(calls.at(-1)!));
      await advance(0);
      expect(seen, name).toEqual([expected]);
    }
  });

  it("a request that waits takes the outcome of the run that serves it; a stop cuts the waiting one short", async () => {
    const { result, segmentsRef } = setup();
    segmentsRef.current = [seg("q", "system", "Q?", 1)];
    const first = watch(() => result.current.answerCurrentQuestion());
    const waiting = watch(() => result.current.answerCurrentQuestion("code"));
    await act(async () => {
      calls[0].request.onText("A");
      calls[0].resolve();
    });
    expect([first, waiting]).toEqual([[DONE], []]);
    // An automatic trigger moves the queued run back; the run still serves the waiting request.
    segmentsRef.current = [...segmentsRef.current, seg("q2", "system", "Next?", 2)];
    act(() => result.current.scheduleAnswer());
    await advance(800);
    expect(calls.map((call) => call.request.currentQuestion)).toEqual(["Q?", "Next?"]);
    await act(async () => calls[1].reject(new Error("服务暂时不可用 (503)")));
    expect(waiting).toEqual([failed("服务暂时不可用 (503)")]);

    watch(() => result.current.answerCurrentQuestion());
    const dropped = watch(() => result.current.answerCurrentQuestion());
    act(() => result.current.stopForCapture());
    await advance(1_000);
    expect(dropped).toEqual([CANCELLED]);
    expect(calls).toHaveLength(3);
  });
});
