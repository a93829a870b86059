// The controller's order of steps, retries, stop and sign-out, on stand-ins for the API, the
// capture bridge and the relay client (the browser tests run the real ones together).
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { readAnswerPreferences } from "../prefs/preferences";
import { deferred } from "../testing/deferred";
import { CANCELLED, DONE, failed, type ActionOutcome } from "./actionOutcome";
import { ServiceFailure } from "./interviewApi";
import type { AudioEvent, PreflightReport } from "./nativeCapture";
import type { TranscriptionToken, TranscriptSegment } from "./records";
import { RefreshRefused, type TranscriberCallbacks } from "./transcriber";
import { useLiveInterview, type LiveInterviewOptions } from "./useLiveInterview";

const api = vi.hoisted(() => ({
  requestTranscriptionToken: vi.fn(),
  checkOnlineServices: vi.fn(),
  createInterview: vi.fn(),
  uploadTranscriptSegment: vi.fn(),
  finishInterview: vi.fn(),
  requestAnswer: vi.fn(),
  listInterviews: vi.fn(),
  fetchInterview: vi.fn(),
}));
const bridge = vi.hoisted(() => ({
  fetchDevicePreflight: vi.fn(),
  requestNativeAudioPermission: vi.fn(),
  startNativeCapture: vi.fn(),
  stopNativeCapture: vi.fn(),
}));

interface FakeTranscriber {
  session: TranscriptionToken;
  callbacks: TranscriberCallbacks;
  refresh: () => Promise<TranscriptionToken>;
  hotwords: readonly string[];
  language: string;
  connect: ReturnType<typeof vi.fn>;
  stop: ReturnType<typeof vi.fn>;
  audioDoneSent: ReturnType<typeof vi.fn>;
  acceptAudioEvent: (event: AudioEvent) => void;
}
const transcribers = vi.hoisted(() => [] as FakeTranscriber[]);
const relay = vi.hoisted(() => ({
  connect: null as null | (() => Promise<void>),
  stop: null as null | (() => Promise<void>),
  audioDone: null as null | (() => Promise<void>),
}));

vi.mock("./interviewApi", async (importOriginal) => ({ ...(await importOriginal<object>()), ...api }));
vi.mock("./nativeCapture", async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));
vi.mock("./transcriber", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  DualChannelTranscriber: class {
    connect = vi.fn(() => (relay.connect ? relay.connect() : Promise.resolve()));
    stop = vi.fn(() => (relay.stop ? relay.stop() : Promise.resolve()));
    audioDoneSent = vi.fn(() => (relay.audioDone ? relay.audioDone() : Promise.resolve()));
    acceptAudioEvent = () => {};
    constructor(
      public session: TranscriptionToken,
      public callbacks: TranscriberCallbacks,
      public refresh: () => Promise<TranscriptionToken>,
      public hotwords: readonly string[],
      public language: string,
    ) {
      transcribers.push(this as unknown as FakeTranscriber);
    }
  },
}));

const token = (n: number): TranscriptionToken => ({
  protocol: "cvn-dual-channel-v1",
  transport: "websocket",
  websocketUrl: "wss://asr.corvane.com/",
  sessionToken: `relay-${n}`,
  sessionId: `session-${n}`,
});
const REPORT: PreflightReport = {
  platform: "windows",
  checkedAt: 1,
  canStart: true,
  items: [
    { id: "microphone", label: "麦克风", detail: "", status: "attention" },
    { id: "network", label: "网络", detail: "", status: "attention" },
    { id: "asr", label: "实时服务", detail: "", status: "attention" },
  ],
};

let order: string[];

const seg = (id: string, source: "microphone" | "system", text: string, committed = true, startedAt = Date.now()): TranscriptSegment => ({
  id,
  source,
  text,
  committed,
  startedAt,
});

function setup(overrides: Partial<LiveInterviewOptions> = {}) {
  const onCreditsChanged = vi.fn();
  const props: LiveInterviewOptions = {
    accessToken: "tok-1",
    preferences: { ...readAnswerPreferences({ language: "de", hotwords: ["kafka"] }, "en") },
    onCreditsChanged,
    ...overrides,
  };
  const hook = renderHook((options: LiveInterviewOptions) => useLiveInterview(options), { initialProps: props });
  return { ...hook, props, onCreditsChanged };
}

const advance = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));
const uploads = () => api.uploadTranscriptSegment.mock.calls.map((call) => `${call[0]}:${call[1]}:${call[2].id}`);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  setUiLanguage("zh");
  transcribers.length = 0;
  relay.connect = null;
  relay.stop = null;
  relay.audioDone = null;
  order = [];
  for (const mock of [...Object.values(api), ...Object.values(bridge)]) mock.mockReset();
  api.requestTranscriptionToken.mockImplementation(async () => {
    order.push("token");
    return token(api.requestTranscriptionToken.mock.calls.length);
  });
  api.createInterview.mockImplementation(async () => {
    order.push("create");
    return { id: "iv/1" };
  });
  api.uploadTranscriptSegment.mockResolvedValue(undefined);
  api.finishInterview.mockImplementation(async () => {
    order.push("finish");
  });
  api.listInterviews.mockResolvedValue({ records: [], sessions: [], pages: 1, total: 0, page: 1 });
  api.requestAnswer.mockImplementation(() => new Promise(() => {}));
  bridge.startNativeCapture.mockImplementation(async () => {
    order.push("capture");
  });
  bridge.stopNativeCapture.mockImplementation(async () => {
    order.push("stop_capture");
  });
  bridge.fetchDevicePreflight.mockResolvedValue(REPORT);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function started(overrides: Partial<LiveInterviewOptions> = {}) {
  const view = setup(overrides);
  let outcome: ActionOutcome | undefined;
  await act(async () => {
    outcome = await view.result.current.startCapture();
  });
  return { ...view, outcome, transcriber: transcribers[0] };
}

/** What a start that is still under way ends with, once the test lets it. */
async function endOf(start: Promise<ActionOutcome>) {
  let outcome: ActionOutcome | undefined;
  await act(async () => {
    outcome = await start;
  });
  return outcome;
}

describe("starting", () => {
  it("takes credentials, then native capture, then the relay, then the interview record", async () => {
    relay.connect = async () => {
      order.push("relay");
    };
    const { result, outcome, transcriber, onCreditsChanged } = await started();
    expect(order).toEqual(["token", "capture", "relay", "create"]);
    expect(outcome).toEqual(DONE);
    expect(api.requestTranscriptionToken).toHaveBeenCalledWith("tok-1", "de", 10_000);
    expect(bridge.startNativeCapture.mock.calls[0][0]).toBe("session-1");
    expect([transcriber.hotwords, transcriber.language]).toEqual([["kafka"], "auto"]);
    expect([result.current.isCapturing, result.current.connection, result.current.connectionLabel]).toEqual([true, "online", "双通道在线"]);
    expect(onCreditsChanged).toHaveBeenCalledTimes(1);
  });

  it("uses the token of a successful preflight once; the next start asks again", async () => {
    api.checkOnlineServices.mockResolvedValue({ latencyMs: 12, remainingCredits: 0, realtimeAccess: token(99) });
    const { result } = setup();
    await act(async () => result.current.runPreflight());
    expect(result.current.preflight?.items.map((item) => item.status)).toEqual(["attention", "ready", "blocked"]);
    expect(result.current.preflight?.canStart).toBe(false);
    await act(async () => result.current.startCapture());
    expect(api.requestTranscriptionToken).not.toHaveBeenCalled();
    expect(transcribers[0].session.sessionId).toBe("session-99");
    await act(async () => result.current.stopCapture());
    await act(async () => result.current.startCapture());
    expect(api.requestTranscriptionToken).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["token", () => api.requestTranscriptionToken.mockRejectedValue(new Error("实时服务暂时不可用，请稍后重试。")), "获取转写凭证失败：实时服务暂时不可用，请稍后重试。"],
    ["capture", () => bridge.startNativeCapture.mockRejectedValue(new Error("已取消启动录音。")), "启动本机音频失败：已取消启动录音。"],
    ["relay", () => (relay.connect = () => Promise.reject(new Error("无法连接实时服务：连接实时服务超时"))), "连接实时转写失败：无法连接实时服务：连接实时服务超时"],
    ["interview", () => api.createInterview.mockRejectedValue(new Error("请求失败")), "创建面试会话失败：请求失败"],
  ])("a failed %s step names itself, stops what began and returns to idle", async (_step, fail, text) => {
    fail();
    const { result, outcome } = await started();
    expect(result.current.error).toBe(text);
    expect(outcome).toEqual(failed(text));
    expect([result.current.isCapturing, result.current.connection]).toEqual([false, "idle"]);
    expect(bridge.stopNativeCapture).toHaveBeenCalledTimes(1);
    for (const transcriber of transcribers) expect(transcriber.stop).toHaveBeenCalled();
    // Nothing is left running: a new start goes ahead.
    api.requestTranscriptionToken.mockImplementation(async () => token(5));
    bridge.startNativeCapture.mockResolvedValue(undefined);
    relay.connect = null;
    api.createInterview.mockResolvedValue({ id: 5 });
    await act(async () => result.current.startCapture());
    expect(result.current.isCapturing).toBe(true);
  });

  it("a stop while the token is requested ends the start silently", async () => {
    const gate = deferred<TranscriptionToken>();
    api.requestTranscriptionToken.mockReturnValue(gate.promise);
    const { result } = setup();
    let start!: Promise<ActionOutcome>;
    act(() => {
      start = result.current.startCapture();
    });
    await act(async () => result.current.stopCapture());
    gate.resolve(token(1));
    expect(await endOf(start)).toEqual(CANCELLED);
    expect(transcribers).toHaveLength(0);
    expect(bridge.startNativeCapture).not.toHaveBeenCalled();
    expect([result.current.error, result.current.isCapturing]).toEqual(["", false]);
  });

  it("counts as recording from a start's first step to a stop's first step, before either renders", async () => {
    const gate = deferred<TranscriptionToken>();
    api.requestTranscriptionToken.mockReturnValue(gate.promise);
    const { result } = setup();
    const live = result.current;
    expect(live.isRecordingNow()).toBe(false);
    let start!: Promise<ActionOutcome>;
    act(() => {
      start = live.startCapture();
      expect([live.isRecordingNow(), result.current.isCapturing]).toEqual([true, false]);
    });
    gate.resolve(token(1));
    expect(await endOf(start)).toEqual(DONE);
    expect(result.current.isRecordingNow()).toBe(true);
    await act(async () => {
      const stop = result.current.stopCapture();
      expect([result.current.isRecordingNow(), result.current.isCapturing]).toEqual([false, true]);
      await stop;
    });

    api.createInterview.mockRejectedValue(new Error("请求失败"));
    expect(await endOf(result.current.startCapture())).toEqual(failed("创建面试会话失败：请求失败"));
    expect(result.current.isRecordingNow()).toBe(false);
  });

  it("a failure that comes after a stop is the stop's, not the device's", async () => {
    const gate = deferred<void>();
    bridge.startNativeCapture.mockReturnValue(gate.promise);
    const { result } = setup();
    let start!: Promise<ActionOutcome>;
    act(() => {
      start = result.current.startCapture();
    });
    await advance(0);
    await act(async () => result.current.stopCapture());
    gate.reject("capture_cancelled");
    expect(await endOf(start)).toEqual(CANCELLED);
    expect(result.current.error).toBe("");
  });

  it("a start while one is under way ends with it; a recording that runs is started; no token fails", async () => {
    const gate = deferred<{ id: string }>();
    api.createInterview.mockReturnValue(gate.promise);
    const { result, rerender, props } = setup();
    let first!: Promise<ActionOutcome>;
    let second!: Promise<ActionOutcome>;
    act(() => {
      first = result.current.startCapture();
      second = result.current.startCapture();
    });
    await advance(0);
    gate.reject(new Error("请求失败"));
    expect([await endOf(first), await endOf(second)]).toEqual([failed("创建面试会话失败：请求失败"), failed("创建面试会话失败：请求失败")]);
    expect(api.requestTranscriptionToken).toHaveBeenCalledTimes(1);

    api.createInterview.mockResolvedValue({ id: "iv/2" });
    expect(await endOf(result.current.startCapture())).toEqual(DONE);
    expect(await endOf(result.current.startCapture())).toEqual(DONE);
    expect(transcribers).toHaveLength(2);

    rerender({ ...props, accessToken: "" });
    expect(await endOf(result.current.startCapture())).toEqual(failed("登录状态已过期，请重新连接账号。"));
  });

  it("a stop during the interview creation saves that interview once it is created", async () => {
    const gate = deferred<{ id: string }>();
    api.createInterview.mockReturnValue(gate.promise);
    const { result } = setup();
    let start!: Promise<ActionOutcome>;
    act(() => {
      start = result.current.startCapture();
    });
    await advance(0);
    act(() => transcribers[0].callbacks.onSegment(seg("a", "system", "Q1")));
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    await advance(0);
    expect(result.current.isSaving).toBe(true);
    gate.resolve({ id: "late" });
    expect(await endOf(start)).toEqual(CANCELLED);
    await act(async () => stop);
    expect(uploads()).toEqual(["tok-1:late:a"]);
    expect(api.finishInterview.mock.calls.map((call) => call[1])).toEqual(["late"]);
    expect([result.current.isSaving, result.current.error]).toEqual([false, ""]);
  });
});

describe("segments and uploads", () => {
  /** A start held at the interview's creation, and its transcriber's callbacks. */
  async function startedWithoutInterview() {
    const gate = deferred<{ id: string }>();
    api.createInterview.mockReturnValue(gate.promise);
    const view = setup();
    act(() => {
      void view.result.current.startCapture();
    });
    await advance(0);
    return { ...view, gate, callbacks: transcribers[0].callbacks };
  }

  it("uploads finals made before the interview existed once each after it, never a partial", async () => {
    const { result, gate, callbacks } = await startedWithoutInterview();
    act(() => {
      callbacks.onSegment(seg("p", "microphone", "partial words", false, 1));
      callbacks.onSegment(seg("a", "microphone", "one", true, 2));
      callbacks.onSegment(seg("b", "system", "Two?", true, 3));
      callbacks.onSegment(seg("c", "microphone", "three", true, 4));
    });
    // The interviewer's final waits for the interview with its answer: no "not ready" text.
    await advance(5_000);
    expect([result.current.error, api.requestAnswer.mock.calls.length]).toEqual(["", 0]);
    await act(async () => gate.resolve({ id: "iv/1" }));
    expect(uploads()).toEqual(["tok-1:iv/1:a", "tok-1:iv/1:b", "tok-1:iv/1:c"]);
    act(() => callbacks.onSegment(seg("a", "microphone", "one", true, 2)));
    expect(uploads()).toHaveLength(3);
    await advance(800);
    expect(api.requestAnswer).toHaveBeenCalledTimes(1);
    expect(result.current.error).toBe("");
    expect(result.current.segments.map((segment) => segment.id)).toEqual(["p", "a", "b", "c"]);
  });

  it("a reset of the view while the interview is being created still uploads the finals made before it", async () => {
    const { result, gate, callbacks } = await startedWithoutInterview();
    act(() => {
      callbacks.onSegment(seg("a", "microphone", "one", true, 2));
      callbacks.onSegment(seg("b", "system", "Two?", true, 3));
    });
    act(() => result.current.resetView());
    act(() => callbacks.onSegment(seg("c", "microphone", "three", true, 4)));
    await act(async () => gate.resolve({ id: "iv/1" }));
    expect(uploads()).toEqual(["tok-1:iv/1:a", "tok-1:iv/1:b", "tok-1:iv/1:c"]);
    expect(result.current.segments.map((segment) => segment.id)).toEqual(["c"]);
  });

  it("retries an upload after 500 and 1,000 ms with the token current at each attempt", async () => {
    const { result, rerender, props, transcriber } = await started();
    api.uploadTranscriptSegment.mockRejectedValueOnce(new Error("服务暂时不可用 (500)")).mockRejectedValueOnce(new Error("服务暂时不可用 (500)"));
    act(() => transcriber.callbacks.onSegment(seg("a", "microphone", "hello")));
    await advance(499);
    expect(uploads()).toEqual(["tok-1:iv/1:a"]);
    rerender({ ...props, accessToken: "tok-2" }); // renewed: the recording goes on
    await advance(1);
    await advance(999);
    expect(uploads()).toHaveLength(2);
    await advance(1);
    expect(uploads()).toEqual(["tok-1:iv/1:a", "tok-2:iv/1:a", "tok-2:iv/1:a"]);
    expect([result.current.error, result.current.isCapturing]).toEqual(["", true]);
    expect(transcribers).toHaveLength(1);
    await expect(transcriber.refresh()).resolves.toBeDefined();
    expect(api.requestTranscriptionToken.mock.calls.at(-1)?.[0]).toBe("tok-2");
  });

  it("shows the last failure after four attempts, and a reconnect never hides it", async () => {
    const { result, transcriber } = await started();
    api.uploadTranscriptSegment.mockRejectedValue(new Error("服务暂时不可用 (503)"));
    act(() => transcriber.callbacks.onSegment(seg("a", "microphone", "hello")));
    await advance(500 + 1_000 + 2_000);
    expect(api.uploadTranscriptSegment).toHaveBeenCalledTimes(4);
    expect(result.current.error).toBe("服务暂时不可用 (503)");
    act(() => transcriber.callbacks.onError("实时服务连接中断，正在自动重连。"));
    expect(result.current.error).toBe("实时服务连接中断，正在自动重连。");
    act(() => transcriber.callbacks.onError(""));
    expect(result.current.error).toBe("服务暂时不可用 (503)");
    act(() => transcriber.callbacks.onCaptureFailure?.("microphone: device lost"));
    act(() => transcriber.callbacks.onError(""));
    expect(result.current.error).toBe("microphone: device lost");
    await advance(10_000);
    expect(api.uploadTranscriptSegment).toHaveBeenCalledTimes(4);
  });

  it("hides the microphone's echo of the interviewer, but still uploads it", async () => {
    const { result, transcriber } = await started();
    act(() => {
      transcriber.callbacks.onSegment(seg("s", "system", "Tell me about yourself."));
      transcriber.callbacks.onSegment(seg("m", "microphone", "tell me about yourself"));
    });
    expect(result.current.segments.map((segment) => segment.id)).toEqual(["s"]);
    await advance(0);
    expect(uploads()).toEqual(["tok-1:iv/1:s", "tok-1:iv/1:m"]);
  });
});

describe("stopping", () => {
  it.each([
    [90_400, 90],
    [90_500, 91],
    [86_401_000, 86_400],
  ])("online for %d ms reports %d seconds, after the relay has ended and the uploads settled", async (onlineMs, seconds) => {
    const closing = deferred();
    relay.stop = () => closing.promise;
    const { result, transcriber } = await started();
    api.uploadTranscriptSegment.mockImplementation(async () => {
      order.push("upload");
    });
    vi.setSystemTime(1_000_000 + onlineMs);
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    expect([result.current.isCapturing, result.current.connection]).toEqual([false, "idle"]);
    await advance(0);
    // The relay's closing result arrives after "audio.done" and is uploaded before the finish.
    act(() => transcriber.callbacks.onSegment(seg("z", "system", "Thanks, that is all.")));
    closing.resolve();
    await act(async () => stop);
    expect(order.slice(-3)).toEqual(["stop_capture", "upload", "finish"]);
    expect(api.finishInterview).toHaveBeenCalledWith("tok-1", "iv/1", seconds, 15_000);
    expect(api.listInterviews.mock.calls.length).toBeGreaterThanOrEqual(2);
    // A second stop finds no start time and sends nothing.
    await act(async () => result.current.stopCapture());
    expect(api.finishInterview).toHaveBeenCalledTimes(1);
  });

  it("uploads the relay's closing finals to their own interview even after a new start", async () => {
    const closing = deferred();
    relay.stop = () => closing.promise;
    const { result, transcriber: first } = await started();
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    relay.stop = null;
    api.createInterview.mockResolvedValue({ id: "iv/2" });
    await act(async () => result.current.startCapture());
    act(() => first.callbacks.onSegment(seg("late", "system", "One last thing.")));
    closing.resolve();
    await act(async () => stop);
    expect(uploads()).toEqual(["tok-1:iv/1:late"]);
    expect(result.current.segments).toEqual([]);
    expect(api.finishInterview.mock.calls[0][1]).toBe("iv/1");
  });

  it("takes the relay client's clear of its outage text at the stop, and nothing else of it, never after a new start", async () => {
    const { result, transcriber: first } = await started();
    act(() => first.callbacks.onError("实时服务连接中断，正在自动重连。"));
    relay.stop = async () => first.callbacks.onError("");
    await act(async () => result.current.stopCapture());
    expect(result.current.error).toBe("");
    act(() => first.callbacks.onError("实时服务暂时不可用"));
    expect(result.current.error).toBe("");
    relay.stop = null;
    api.createInterview.mockResolvedValue({ id: "iv/2" });
    await act(async () => result.current.startCapture());
    act(() => transcribers[1].callbacks.onError("实时服务连接异常关闭（代码 1011）"));
    act(() => first.callbacks.onError(""));
    expect(result.current.error).toBe("实时服务连接异常关闭（代码 1011）");
  });

  it("calls stop_capture only once audio.done is with the host", async () => {
    const audioDone = deferred();
    relay.audioDone = () => audioDone.promise;
    const { result } = await started();
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    await advance(0);
    expect(bridge.stopNativeCapture).not.toHaveBeenCalled();
    expect([result.current.isCapturing, result.current.connection]).toEqual([false, "idle"]);
    audioDone.resolve();
    await act(async () => stop);
    expect(order.slice(-2)).toEqual(["stop_capture", "finish"]);
  });

  // An attempt may take its whole 15 s limit: the finish waits for the upload's outcome, and
  // for one more attempt of a final that is still not stored, within the stop's 60 s.
  it.each([
    ["a 12 s upload is stored before the finish and shows no error", [["stored", 12_000]], 12_000, ""],
    // Three attempts that take their whole limit with waits of 0.5, 1 and 2 s after them, a
    // fourth failing after 1 s, then the attempt before the finish, failing after 1 s.
    [
      "five failures show the last one before the finish",
      [["failed", 15_000], ["failed", 15_000], ["failed", 15_000], ["failed", 1_000], ["failed", 1_000]],
      50_500,
      "服务暂时不可用 (502)",
    ],
  ] as const)("finishes only after every upload of the recording has settled: %s", async (_case, attempts, settlesAt, error) => {
    const { result, transcriber } = await started();
    const plan = [...attempts];
    api.uploadTranscriptSegment.mockImplementation(async (_token: string, _id: string, _segment: unknown, timeoutMs: number) => {
      expect(timeoutMs).toBe(15_000);
      const [outcome, ms] = plan.shift() ?? ["stored", 0];
      await new Promise((resolve) => setTimeout(resolve, ms));
      order.push(`upload ${outcome}`);
      if (outcome === "failed") throw new Error("服务暂时不可用 (502)");
    });
    act(() => transcriber.callbacks.onSegment(seg("a", "microphone", "hello")));
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    await advance(settlesAt - 1);
    expect(api.finishInterview).not.toHaveBeenCalled();
    await advance(1);
    await act(async () => stop);
    expect(order.filter((step) => step !== "token" && step !== "capture" && step !== "create")).toEqual([
      "stop_capture",
      ...attempts.map(([outcome]) => `upload ${outcome}`),
      "finish",
    ]);
    expect(result.current.error).toBe(error);
  });

  it("a stop during another stop's wait for its uploads (a quit) ends only after that stop has finished", async () => {
    const { result, transcriber } = await started();
    const upload = deferred();
    api.uploadTranscriptSegment.mockImplementation(() => upload.promise);
    act(() => transcriber.callbacks.onSegment(seg("a", "microphone", "hello")));
    let first!: Promise<void>;
    act(() => {
      first = result.current.stopCapture();
    });
    await advance(0);
    let quitStopEnded = false;
    let second!: Promise<void>;
    act(() => {
      second = result.current.stopCapture().then(() => {
        quitStopEnded = true;
      });
    });
    const finish = deferred();
    api.finishInterview.mockImplementation(() => finish.promise);
    await advance(30_000);
    upload.resolve();
    await advance(5_000);
    expect(api.finishInterview).toHaveBeenCalledTimes(1);
    expect(quitStopEnded, "the finish is still under way").toBe(false);
    finish.resolve();
    await act(async () => second);
    await act(async () => first);
  });

  it("a start during a stop asks for the device only after that stop has asked for its device stop; a second stop keeps audio.done before stop_capture", async () => {
    const audioDone = deferred();
    relay.audioDone = () => audioDone.promise;
    const { result } = await started();
    order.length = 0;
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.stopCapture();
    });
    // The listen shortcut again, and the phone's record-start besides: one start.
    let start!: Promise<ActionOutcome>;
    act(() => {
      start = result.current.startCapture();
      void result.current.startCapture();
    });
    await advance(1_000);
    expect(order).toEqual(["token"]);
    audioDone.resolve();
    expect(await endOf(start)).toEqual(DONE);
    await act(async () => stop);
    expect(order.slice(0, 3)).toEqual(["token", "stop_capture", "capture"]);
    expect(order.filter((step) => step === "stop_capture")).toHaveLength(1);
    expect(api.finishInterview).toHaveBeenCalledTimes(1);
    expect([result.current.isCapturing, result.current.connection]).toEqual([true, "online"]);

    // A stop, and a quit's stop during it: neither asks the host to stop the device before
    // the recording's "audio.done" is with the host.
    const secondDone = deferred();
    relay.audioDone = () => secondDone.promise;
    order.length = 0;
    let stops!: Promise<void[]>;
    act(() => {
      stops = Promise.all([result.current.stopCapture(), result.current.stopCapture()]);
    });
    await advance(1_000);
    expect(order).toEqual([]);
    secondDone.resolve();
    await act(async () => stops);
    expect(order.slice(0, 1)).toEqual(["stop_capture"]);
  });

  it("a quit's stop during a long save shows the saving, sends the finish at its limit, and a hung device stop cannot hold it", async () => {
    const { result, transcriber } = await started();
    api.uploadTranscriptSegment.mockImplementation(() => new Promise(() => {}));
    bridge.stopNativeCapture.mockImplementation(() => new Promise(() => {}));
    act(() => transcriber.callbacks.onSegment(seg("a", "microphone", "hello")));
    act(() => {
      void result.current.stopCapture();
    });
    expect(result.current.isSaving).toBe(true);
    await advance(5_000);
    let quitStop!: Promise<void>;
    act(() => {
      quitStop = result.current.stopCapture({ saveWithinMs: 10_000 });
    });
    await advance(9_999);
    expect(api.finishInterview).not.toHaveBeenCalled();
    await advance(1);
    await act(async () => quitStop);
    expect(api.finishInterview).toHaveBeenCalledWith("tok-1", "iv/1", 0, 15_000);
    expect(result.current.isSaving).toBe(false);
  });

  it("a failed finish shows its text; a recording never online finishes nothing", async () => {
    api.finishInterview.mockRejectedValue(new Error("服务暂时不可用 (500)"));
    const { result } = await started();
    await act(async () => result.current.stopCapture());
    expect(result.current.error).toBe("录音已停止，但结束状态未同步。请重新打开记录检查。");

    relay.connect = () => new Promise(() => {});
    act(() => {
      void result.current.startCapture();
    });
    await advance(0);
    await act(async () => result.current.stopCapture());
    expect(api.finishInterview).toHaveBeenCalledTimes(1);
  });
});

describe("saving through a slow or failing service", () => {
  type Attempt = "ok" | "hang" | number;
  interface ServicePlan {
    /** The answer to each attempt in turn, the last one for every later attempt. */
    create?: Attempt[];
    finish?: Attempt[];
    /** The transcript route fails with 503 from..to ms after the start. */
    outage?: readonly [number, number];
  }
  interface Shown {
    error?: string;
    isSaving?: boolean;
    isCapturing?: boolean;
    /** Answers asked for so far. */
    answers?: number;
  }
  /** What happens, in ms after the start: finals of the interviewer, a relay reconnect, the stop; and what shows. */
  type Step = readonly [number, "final" | "online" | "stop"] | readonly [number, Shown];

  const OUTAGE = [1_000, 11_000] as const;
  const RETRYING = "面试会话暂时无法创建，正在重试：";
  const UNSYNCED = "录音已停止，但结束状态未同步。请重新打开记录检查。";
  const failureOf = (status: number) =>
    new ServiceFailure(`服务暂时不可用 (${status})`, status, status === 408 || status === 429 || status >= 500);

  /**
   * The interview endpoints as a loaded service answers them: each creation and finish attempt
   * by its plan ("hang" answers nothing until the caller's limit passes or it gives up), the
   * transcript route failing inside its outage. Segments are kept by id, as the service keeps
   * them; the log holds what the service has kept, in order.
   */
  function loadedService(plan: ServicePlan) {
    const log: string[] = [];
    const count = { create: 0, finish: 0 };
    const answer = (kind: "create" | "finish", timeoutMs: number, signal?: AbortSignal) => {
      const steps = plan[kind] ?? ["ok"];
      const step = steps[Math.min(count[kind]++, steps.length - 1)];
      if (step === "ok") return Promise.resolve();
      if (typeof step === "number") return Promise.reject(failureOf(step));
      return new Promise<void>((_resolve, reject) => {
        const abandon = () => {
          clearTimeout(timer);
          log.push(`${kind} abandoned`);
          reject(new ServiceFailure("Request cancelled", null, true));
        };
        const timer = setTimeout(() => {
          signal?.removeEventListener("abort", abandon);
          reject(new ServiceFailure("服务响应超时", null, true));
        }, timeoutMs);
        signal?.addEventListener("abort", abandon, { once: true });
      });
    };
    api.createInterview.mockImplementation(async (_token: string, _preferences: unknown, timeoutMs: number, signal?: AbortSignal) => {
      await answer("create", timeoutMs, signal);
      log.push("created");
      return { id: "iv/1" };
    });
    const stored = new Map<string, string>();
    api.uploadTranscriptSegment.mockImplementation(async (_token: string, _id: string, segment: TranscriptSegment) => {
      const since = Date.now() - 1_000_000;
      const [from, to] = plan.outage ?? [0, 0];
      if (since >= from && since < to) throw failureOf(503);
      if (!stored.has(segment.id)) log.push(`stored ${segment.id}`);
      stored.set(segment.id, segment.text);
    });
    api.finishInterview.mockImplementation(async (_token: string, _id: string, seconds: number, timeoutMs: number) => {
      await answer("finish", timeoutMs);
      log.push(`finished ${seconds}`);
    });
    return log;
  }

  it.each<[string, ServicePlan, Step[], string[], string, ActionOutcome]>([
    [
      "a late creation: the finals and the answer wait for it, everything is stored and finished once",
      { create: ["hang", 503, "ok"] },
      [
        [1_000, "final"],
        [10_000, { error: "" }],
        [10_000, { answers: 0 }],
        [15_500, { error: `${RETRYING}服务响应超时` }],
        [16_500, { error: `${RETRYING}服务暂时不可用 (503)` }],
        [17_000, "final"],
        [17_500, { answers: 0 }],
        [20_000, { answers: 1 }],
        [20_000, { error: "" }],
        [30_000, "stop"],
      ],
      ["created", "stored f1", "stored f2", "finished 30"],
      "",
      DONE,
    ],
    [
      "a stop before the creation: it goes on saving within the bound, then stores and finishes",
      { create: ["hang", "hang", "ok"] },
      [
        [1_000, "final"],
        [5_000, "stop"],
        [20_000, { isSaving: true }],
        [20_000, { error: `${RETRYING}服务响应超时` }],
        [40_000, { isSaving: false }],
      ],
      ["created", "stored f1", "finished 5"],
      "",
      CANCELLED,
    ],
    [
      "a stop before a creation that never comes: abandoned at the bound, and the text says so",
      { create: ["hang"] },
      [
        [1_000, "final"],
        [5_000, "stop"],
        [64_000, { isSaving: true }],
      ],
      ["create abandoned"],
      "录音已停止，但面试记录未能保存。",
      CANCELLED,
    ],
    [
      "a definitive refusal after a transient failure ends the start as a failed step",
      { create: [503, 403] },
      [
        [500, "final"],
        [2_000, { error: "创建面试会话失败：服务暂时不可用 (403)", isCapturing: false, answers: 0 }],
      ],
      [],
      "创建面试会话失败：服务暂时不可用 (403)",
      failed("创建面试会话失败：服务暂时不可用 (403)"),
    ],
    [
      "an outage: the final is kept and stored after the next request succeeds",
      { outage: OUTAGE },
      [
        [2_000, "final"],
        [6_000, { error: "服务暂时不可用 (503)" }],
        [12_000, "final"],
        [12_100, { error: "" }],
        [13_000, "stop"],
      ],
      ["created", "stored f2", "stored f1", "finished 13"],
      "",
      DONE,
    ],
    [
      "an outage: the final is stored after the relay's reconnect",
      { outage: OUTAGE },
      [
        [2_000, "final"],
        [10_000, { error: "服务暂时不可用 (503)" }],
        [11_500, "online"],
        [11_600, { error: "" }],
        [13_000, "stop"],
      ],
      ["created", "stored f1", "finished 13"],
      "",
      DONE,
    ],
    [
      "an outage: the final is tried once more before the finish",
      { outage: OUTAGE },
      [
        [2_000, "final"],
        [10_000, { error: "服务暂时不可用 (503)" }],
        [12_000, "stop"],
      ],
      ["created", "stored f1", "finished 12"],
      "",
      DONE,
    ],
    [
      "a finish that meets a failure and a time-out is retried within the bound",
      { finish: [503, "hang", "ok"] },
      [
        [1_000, "stop"],
        [10_000, { isSaving: true }],
        [10_000, { error: "" }],
      ],
      ["created", "finished 1"],
      "",
      DONE,
    ],
    [
      "a finish that keeps failing shows its text once the bound has passed",
      { finish: [503] },
      [
        [1_000, "stop"],
        [60_000, { error: "" }],
      ],
      ["created"],
      UNSYNCED,
      DONE,
    ],
    ["a finish the service refuses shows its text at once", { finish: [404] }, [[1_000, "stop"], [1_100, { error: UNSYNCED }]], ["created"], UNSYNCED, DONE],
  ])("%s", async (_case, plan, timeline, log, error, outcome) => {
    const kept = loadedService(plan);
    const { result } = setup();
    let ended: ActionOutcome | undefined;
    act(() => {
      void result.current.startCapture().then((value) => {
        ended = value;
      });
    });
    await advance(0);
    const { callbacks } = transcribers[0];
    let now = 0;
    let finals = 0;
    let stop: Promise<void> | undefined;
    for (const [at, action] of timeline) {
      await advance(at - now);
      now = at;
      if (action === "final") {
        finals += 1;
        act(() => callbacks.onSegment(seg(`f${finals}`, "system", `Question ${finals}?`)));
      } else if (action === "online") {
        act(() => callbacks.onConnection("online"));
      } else if (action === "stop") {
        act(() => {
          stop = result.current.stopCapture();
        });
      } else {
        const { error: shownError, isSaving, isCapturing } = result.current;
        const answers = api.requestAnswer.mock.calls.length;
        const shown: Shown = { error: shownError, isSaving, isCapturing, answers };
        expect(Object.fromEntries(Object.keys(action).map((key) => [key, shown[key as keyof Shown]])), `at ${at} ms`).toEqual(action);
      }
    }
    act(() => {
      stop ??= result.current.stopCapture();
    });
    await advance(120_000);
    await act(async () => stop);
    expect(kept).toEqual(log);
    expect([result.current.error, ended, result.current.isSaving]).toEqual([error, outcome, false]);
    expect(api.createInterview.mock.calls[0][2]).toBe(15_000);
  });

  it.each<[string, number, string | null, number[], "token" | "expired" | "failure", number]>([
    ["a 401 renews the sign-in once and asks again with the new token", 401, "tok-2", [200], "token", 1],
    ["a 401 that the renewed token meets too ends the reconnecting", 401, "tok-2", [401], "expired", 1],
    ["a 401 whose renewal fails ends the reconnecting", 401, null, [], "expired", 1],
    ["a 503 is no matter of the sign-in: the transcriber retries it", 503, "tok-2", [], "failure", 0],
  ])("a reconnection's token request: %s", async (_case, first, renewed, later, outcome, renewals) => {
    const renewSession = vi.fn(() => (renewed ? Promise.resolve(renewed) : Promise.reject(new Error("登录续期失败"))));
    const { transcriber } = await started({ renewSession });
    const answers = [first, ...later];
    api.requestTranscriptionToken.mockImplementation(async () => {
      const status = answers.shift() ?? 200;
      if (status !== 200) throw new ServiceFailure(status === 401 ? "登录状态已过期，请重新连接账号。" : "服务暂时不可用 (503)", status, status !== 401);
      return token(9);
    });
    const refreshed = transcriber.refresh().then(
      (session) => ({ session }),
      (failure: unknown) => ({ failure }),
    );
    const settled = await refreshed;
    if (outcome === "token") {
      expect(settled).toEqual({ session: token(9) });
    } else if (outcome === "expired") {
      expect("failure" in settled && settled.failure).toBeInstanceOf(RefreshRefused);
      expect("failure" in settled && (settled.failure as Error).message).toBe("登录状态已过期，请重新连接账号。");
    } else {
      expect("failure" in settled && settled.failure).toBeInstanceOf(ServiceFailure);
    }
    expect(renewSession).toHaveBeenCalledTimes(renewals);
    const asked = api.requestTranscriptionToken.mock.calls.slice(1).map((call) => call[0]);
    expect(asked).toEqual(renewals && renewed ? ["tok-1", renewed] : ["tok-1"]);
  });

  it("start, stop, start: the new start waits for the cancelled start's answer, then starts", async () => {
    // The host starts one capture at a time; a stop cancels a start under way, which answers
    // a moment later. A start that the host does not cancel has its device up after 200 ms.
    let running: { cancel: () => void } | null = null;
    bridge.startNativeCapture.mockImplementation(() => {
      if (running) return Promise.reject(new Error("系统音频设备仍未响应，请重新启动应用后再试。"));
      const answer = deferred<void>();
      const up = setTimeout(answer.resolve, 200);
      running = {
        cancel: () => {
          clearTimeout(up);
          setTimeout(() => answer.reject(new Error("已取消启动录音。")), 50);
        },
      };
      return answer.promise.finally(() => {
        running = null;
      });
    });
    bridge.stopNativeCapture.mockImplementation(async () => running?.cancel());
    const { result } = setup();
    let first!: Promise<ActionOutcome>;
    act(() => {
      first = result.current.startCapture();
    });
    await advance(0);
    expect(bridge.startNativeCapture).toHaveBeenCalledTimes(1);
    let second!: Promise<ActionOutcome>;
    act(() => {
      void result.current.stopCapture();
      second = result.current.startCapture();
    });
    await advance(1_000);
    expect([await endOf(first), await endOf(second)]).toEqual([CANCELLED, DONE]);
    expect(bridge.startNativeCapture).toHaveBeenCalledTimes(2);
    expect([result.current.isCapturing, result.current.connection, result.current.error]).toEqual([true, "online", ""]);
  });
});

describe("sign-out", () => {
  it("stops capture and transcription, clears transcript, answer and report, and sends no finish", async () => {
    api.checkOnlineServices.mockResolvedValue({ latencyMs: 12, remainingCredits: 5, realtimeAccess: token(99) });
    const { result, rerender, props } = setup();
    await act(async () => result.current.runPreflight());
    await act(async () => result.current.startCapture());
    const [transcriber] = transcribers;
    act(() => transcriber.callbacks.onSegment(seg("a", "system", "Q?")));
    act(() => transcriber.callbacks.onError("something"));
    rerender({ ...props, accessToken: "" });
    await advance(0);
    expect(transcriber.stop).toHaveBeenCalled();
    expect(bridge.stopNativeCapture).toHaveBeenCalled();
    expect([result.current.segments, result.current.preflight, result.current.isCapturing, result.current.connection, result.current.error]).toEqual([
      [],
      null,
      false,
      "idle",
      "",
    ]);
    // Late results of the recording are dropped; nothing is finished or uploaded any more.
    act(() => transcriber.callbacks.onSegment(seg("b", "system", "late")));
    expect(result.current.segments).toEqual([]);
    await advance(20_000);
    expect(api.finishInterview).not.toHaveBeenCalled();
    expect(uploads()).toEqual(["tok-1:iv/1:a"]);
    // The stopped relay client's last connection gets no credentials of the old sign-in.
    const asked = api.requestTranscriptionToken.mock.calls.length;
    await expect(transcriber.refresh()).rejects.toBeInstanceOf(RefreshRefused);
    expect(api.requestTranscriptionToken).toHaveBeenCalledTimes(asked);
    await act(async () => result.current.startCapture());
    expect(result.current.error).toBe("登录状态已过期，请重新连接账号。");
  });
});

describe("permissions", () => {
  it("ignores a request while one runs; a failure shows its text and refreshes the report, keeping the service items", async () => {
    api.checkOnlineServices.mockResolvedValue({ latencyMs: 12, remainingCredits: 5, realtimeAccess: token(99) });
    const { result } = setup();
    await act(async () => result.current.runPreflight());
    const gate = deferred<PreflightReport>();
    bridge.requestNativeAudioPermission.mockReturnValue(gate.promise);
    let first!: Promise<void>;
    act(() => {
      first = result.current.requestAudioPermission("microphone");
    });
    expect(result.current.requestingPermission).toBe("microphone");
    await act(async () => result.current.requestAudioPermission("systemAudio"));
    expect(bridge.requestNativeAudioPermission).toHaveBeenCalledTimes(1);
    gate.reject("denied by policy");
    await act(async () => first);
    expect(result.current.error).toBe("denied by policy");
    expect(result.current.requestingPermission).toBeNull();
    expect(bridge.fetchDevicePreflight).toHaveBeenCalledTimes(2);
    expect(result.current.preflight?.items.map((item) => item.status)).toEqual(["attention", "ready", "ready"]);
    expect(result.current.preflight?.canStart).toBe(true);
  });
});
