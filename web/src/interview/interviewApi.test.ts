import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_ORIGIN } from "../api/client";
import { setUiLanguage } from "../i18n/uiLanguage";
import { readAnswerPreferences } from "../prefs/preferences";
import {
  checkOnlineServices,
  createInterview,
  fetchInterview,
  finishInterview,
  interviewPath,
  listInterviews,
  requestAnswer,
  requestTranscriptionToken,
  ServiceFailure,
  uploadTranscriptSegment,
  type AnswerRequest,
} from "./interviewApi";

const fetchMock = vi.fn<typeof fetch>();
const GOOD_TOKEN = {
  protocol: "cvn-dual-channel-v1",
  transport: "websocket",
  websocketUrl: "wss://asr-edge.corvane.com/v1/listen",
  sessionToken: "relay-1",
  sessionId: "session-1",
};
const INTERRUPTED = "回答未完整生成，请重试或切换模型。";
const NOT_IN_TIME = "服务未及时响应，请重试或切换模型。";

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const envelope = (data: unknown) => json({ code: 0, message: "", data });

/** A response body the test feeds by hand. */
function manualBody(contentType: string | null) {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  const encoder = new TextEncoder();
  return {
    response: new Response(stream, { status: 200, headers: contentType === null ? {} : { "content-type": contentType } }),
    push: (part: string | Uint8Array) => controller.enqueue(typeof part === "string" ? encoder.encode(part) : part),
    end: () => controller.close(),
    fail: (reason: unknown) => controller.error(reason),
  };
}

/** A fetch that never answers until its signal aborts. */
function hangingFetch(): Promise<Response> {
  return new Promise((_resolve, reject) => {
    const signal = fetchMock.mock.calls[fetchMock.mock.calls.length - 1][1]?.signal;
    signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  });
}

const sentBody = (call = 0) => JSON.parse(String(fetchMock.mock.calls[call][1]?.body));
const sentUrl = (call = 0) => String(fetchMock.mock.calls[call][0]);

beforeEach(() => {
  setUiLanguage("zh");
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("requestTranscriptionToken", () => {
  it("posts the language and client and returns a checked reply", async () => {
    fetchMock.mockResolvedValue(json(GOOD_TOKEN));
    await expect(requestTranscriptionToken("tok", "ja")).resolves.toEqual(GOOD_TOKEN);
    expect(sentUrl()).toBe(`${API_ORIGIN}/api/interviews/realtime-transcription-token`);
    expect(sentBody()).toEqual({ language: "ja", client: "desktop" });
    expect(fetchMock.mock.calls[0][1]?.method).toBe("POST");
  });

  it.each([
    ["another protocol", { protocol: "v2" }, "实时服务暂时不可用，请稍后重试。"],
    ["another transport", { transport: "sse" }, "实时服务暂时不可用，请稍后重试。"],
    ["no session id", { sessionId: undefined }, "实时服务暂时不可用，请稍后重试。"],
    ["an empty session token", { sessionToken: "" }, "实时服务暂时不可用，请稍后重试。"],
    ["an unencrypted relay", { websocketUrl: "ws://asr-edge.corvane.com/" }, "实时服务地址未通过安全校验。"],
    ["a relay on another domain", { websocketUrl: "wss://asr.example.net/" }, "实时服务地址未通过安全校验。"],
    ["a host that only ends with the domain", { websocketUrl: "wss://evilcorvane.com/" }, "实时服务地址未通过安全校验。"],
  ])("refuses %s", async (_case, change, text) => {
    fetchMock.mockResolvedValue(json({ ...GOOD_TOKEN, ...change }));
    await expect(requestTranscriptionToken("tok", "en")).rejects.toThrow(text);
  });

  it("gives up after 10 s with the unavailable text", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(hangingFetch);
    const pending = requestTranscriptionToken("tok", "en");
    const outcome = pending.catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fetchMock.mock.calls[0][1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("实时服务暂时不可用，请稍后重试。");
  });
});

describe("interview records", () => {
  const preferences = { ...readAnswerPreferences({}, "en"), targetRole: "SRE", jobDescription: "JD" };

  it("creates an interview with the body in order and accepts string and number ids only", async () => {
    fetchMock.mockResolvedValueOnce(envelope({ id: "a/b?c#d" }));
    await expect(createInterview("tok", preferences)).resolves.toMatchObject({ id: "a/b?c#d" });
    const body = sentBody();
    expect(Object.keys(body)).toEqual([
      "title", "interviewType", "language", "targetRole", "seniority", "resumeContext", "jobDescription", "source",
    ]);
    expect(body).toMatchObject({ interviewType: "general", targetRole: "SRE", jobDescription: "JD", source: "quick_answer" });
    expect(body.title.startsWith("Live interview ")).toBe(true);
    fetchMock.mockResolvedValueOnce(envelope({ id: 17 }));
    await expect(createInterview("tok", preferences)).resolves.toMatchObject({ id: 17 });
    for (const data of [{ id: "" }, { id: null }, {}, null, { id: true }]) {
      fetchMock.mockResolvedValueOnce(envelope(data));
      await expect(createInterview("tok", preferences), JSON.stringify(data)).rejects.toThrow("请求失败");
    }
  });

  it("puts the id into every path as one component", async () => {
    expect(interviewPath("a/b?c#d", "transcript")).toBe("/api/interviews/a%2Fb%3Fc%23d/transcript");
    expect(interviewPath(17)).toBe("/api/interviews/17");
    fetchMock.mockResolvedValue(envelope(null));
    const segment = { id: "s1", source: "system" as const, text: "Hi", committed: true, startedAt: 5 };
    await uploadTranscriptSegment("tok", "a/b?c#d", { ...segment, extra: 1 } as typeof segment);
    expect(sentUrl()).toBe(`${API_ORIGIN}/api/interviews/a%2Fb%3Fc%23d/transcript`);
    expect(sentBody()).toEqual(segment);
    fetchMock.mockResolvedValue(new Response(null, { status: 204 }));
    await finishInterview("tok", "a/b?c#d", 90);
    expect(sentUrl(1)).toBe(`${API_ORIGIN}/api/interviews/a%2Fb%3Fc%23d/finish`);
    expect(sentBody(1)).toEqual({ durationSeconds: 90 });
  });

  it("fails an upload on a non-zero envelope code and after 15 s; a finish after 15 s", async () => {
    const segment = { id: "s1", source: "system" as const, text: "Hi", committed: true, startedAt: 5 };
    fetchMock.mockResolvedValueOnce(json({ code: 3, message: "满了", data: null }));
    await expect(uploadTranscriptSegment("tok", 1, segment)).rejects.toThrow("满了");
    vi.useFakeTimers();
    fetchMock.mockImplementation(hangingFetch);
    const upload = uploadTranscriptSegment("tok", 1, segment).catch((error: Error) => error.message);
    const finish = finishInterview("tok", 1, 3).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await upload).toBe("转写记录暂时无法保存");
    expect(await finish).toBe("录音已停止，但结束状态未同步。请重新打开记录检查。");
  });
});

describe("failures of a recording's calls", () => {
  const preferences = readAnswerPreferences({}, "en");
  const segment = { id: "s1", source: "system" as const, text: "Hi", committed: true, startedAt: 5 };
  const calls = {
    creation: () => createInterview("tok", preferences),
    upload: () => uploadTranscriptSegment("tok", 1, segment),
    finish: () => finishInterview("tok", 1, 3),
    token: () => requestTranscriptionToken("tok", "en"),
  };

  // Transient: another attempt may fare better. Any other failure is the service's refusal.
  it.each<[string, keyof typeof calls, () => Promise<Response>, string, number | null, boolean]>([
    ["503", "creation", async () => json({}, 503), "服务暂时不可用 (503)", 503, true],
    ["429", "creation", async () => json({}, 429), "操作过于频繁，请稍后重试。", 429, true],
    ["408", "finish", async () => json({}, 408), "服务暂时不可用 (408)", 408, true],
    ["a network error", "creation", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch", null, true],
    ["a body that breaks off", "upload", async () => manualBodyThatFails(), "connection reset", null, true],
    ["403", "creation", async () => json({}, 403), "服务暂时不可用 (403)", 403, false],
    ["401", "token", async () => json({}, 401), "登录状态已过期，请重新连接账号。", 401, false],
    ["an envelope with another code", "creation", async () => json({ code: 7, message: "余额已冻结", data: null }), "余额已冻结", 200, false],
    ["a reply that is no envelope", "upload", async () => new Response("<html>", { status: 200 }), "请求失败", 200, false],
    ["a reply without an id", "creation", async () => envelope({}), "请求失败", null, false],
  ])("%s on the %s", async (_case, call, reply, message, status, transient) => {
    fetchMock.mockImplementation(reply);
    const failure = await calls[call]().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ServiceFailure);
    expect(failure).toMatchObject({ message, status, transient });
  });

  it("a creation attempt gives up after 15 s, transient, and the caller's signal ends it sooner", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(hangingFetch);
    const timedOut = createInterview("tok", preferences).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(fetchMock.mock.calls[0][1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await timedOut).toMatchObject({ message: "服务响应超时", status: null, transient: true });
    const ended = new AbortController();
    const abandoned = createInterview("tok", preferences, 15_000, ended.signal).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(1_000);
    ended.abort();
    await abandoned;
    expect(fetchMock.mock.calls[1][1]?.signal?.aborted).toBe(true);
  });
});

/** A 200 reply whose body breaks off after a few bytes. */
function manualBodyThatFails(): Response {
  const body = manualBody("application/json");
  body.push('{"code":');
  body.fail(new Error("connection reset"));
  return body.response;
}

describe("requestAnswer", () => {
  const request = (overrides: Partial<AnswerRequest> = {}): AnswerRequest & { pieces: string[] } => {
    const pieces: string[] = [];
    return {
      accessToken: "tok",
      interviewId: "a/b",
      question: "context",
      currentQuestion: "Q?",
      userAnswer: "A",
      language: "en",
      responseLength: "balanced",
      resumeContext: "R",
      jobDescription: "J",
      targetRole: "T",
      seniority: "S",
      answerPreferences: { modelChoice: "auto", extraRequirements: "", useKnowledge: true, knowledgeLimit: 5 },
      onText: (text) => pieces.push(text),
      pieces,
      ...overrides,
    };
  };

  it("sends the body in order with the stream's Accept header and reads text lines until done", async () => {
    const body = manualBody("Application/X-CVN-Answer+NDJSON; charset=utf-8");
    fetchMock.mockResolvedValue(body.response);
    const call = request();
    const done = requestAnswer(call);
    const euro = new TextEncoder().encode('{"type":"text","text":"€"}\n');
    body.push('{"type":"text","text":"Hel');
    body.push('lo"}\n\n  \n{"type":"text","text":""}\n');
    body.push(euro.slice(0, 25)); // inside the three bytes of "€"
    body.push(euro.slice(25));
    body.push('{"type":"done"}\n{"type":"text","text":"after"}\n');
    await done;
    expect(call.pieces).toEqual(["Hello", "€"]);
    expect(sentUrl()).toBe(`${API_ORIGIN}/api/interviews/a%2Fb/turn`);
    expect(new Headers(fetchMock.mock.calls[0][1]?.headers).get("accept")).toBe("application/x-cvn-answer+ndjson");
    expect(Object.keys(sentBody())).toEqual([
      "question", "currentQuestion", "userAnswer", "language", "responseLength", "resumeContext", "jobDescription",
      "targetRole", "seniority", "modelChoice", "extraRequirements", "useKnowledge", "knowledgeLimit",
    ]);
  });

  it.each([
    ["ends without a line feed after done", ['{"type":"text","text":"a"}\n{"type":"done"}'], ["a"]],
    ["ends without done", ['{"type":"text","text":"a"}\n'], ["a"]],
    ["holds another type", ['{"type":"text","text":"a"}\n{"type":"tool"}\n'], ["a"]],
    ["holds a text that is not a string", ['{"type":"text","text":5}\n'], []],
    ["holds a malformed line", ["{nope\n"], []],
    ["holds a line over 100,000 characters", [`{"type":"text","text":"${"x".repeat(100_001)}"}\n`], []],
  ])("fails with the interrupted text when the stream %s, keeping what was handed on", async (_case, parts, pieces) => {
    const body = manualBody("application/x-cvn-answer+ndjson");
    fetchMock.mockResolvedValue(body.response);
    const call = request();
    const outcome = requestAnswer(call).catch((error: Error) => error.message);
    for (const part of parts) body.push(part);
    body.end();
    expect(await outcome).toBe(INTERRUPTED);
    expect(call.pieces).toEqual(pieces);
  });

  it("fails an unfinished line over 100,000 characters before the body ends", async () => {
    const body = manualBody("application/x-cvn-answer+ndjson");
    fetchMock.mockResolvedValue(body.response);
    const outcome = requestAnswer(request()).catch((error: Error) => error.message);
    body.push(`{"type":"text","text":"${"x".repeat(100_001)}`);
    expect(await outcome).toBe(INTERRUPTED);
  });

  it.each([["TEXT/PLAIN; charset=utf-8"], ["application/json"], [null]])(
    "streams a non-stream reply (Content-Type %s) as plain text, piece by piece",
    async (contentType) => {
      const plain = manualBody(contentType);
      fetchMock.mockResolvedValueOnce(plain.response);
      const call = request();
      const done = requestAnswer(call);
      plain.push('{"text":');
      plain.push(new Uint8Array([0xe4, 0xbd]));
      plain.push(new Uint8Array([0xa0]));
      plain.end();
      await done;
      expect(call.pieces).toEqual(['{"text":', "你"]);
    },
  );

  it("refuses a reply without a body and a failed status", async () => {
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 200, headers: { "content-type": "text/plain" } }));
    await expect(requestAnswer(request())).rejects.toThrow("回答流不可用");
    fetchMock.mockResolvedValueOnce(json({ error: "x" }, 402));
    await expect(requestAnswer(request())).rejects.toThrow("积分不足，请先在网页端充值。");
  });

  it("a cancelled request fails with the cancellation, not the interrupted text", async () => {
    const body = manualBody("application/x-cvn-answer+ndjson");
    fetchMock.mockResolvedValue(body.response);
    const controller = new AbortController();
    const outcome = requestAnswer(request({ signal: controller.signal })).catch((error: unknown) => error);
    body.push('{"type":"text","text":"a"}\n');
    await Promise.resolve();
    controller.abort(new DOMException("stop", "AbortError"));
    const failure = await outcome;
    expect(failure).toBeInstanceOf(DOMException);
  });

  it("gives up 20 s before the first byte, saying the service did not answer in time, and 30 s between chunks", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementationOnce(hangingFetch);
    const noHeaders = requestAnswer(request()).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(19_999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await noHeaders).toBe(NOT_IN_TIME);
    // Headers alone are not the answer's first byte.
    const silent = manualBody("application/x-cvn-answer+ndjson");
    fetchMock.mockResolvedValueOnce(silent.response);
    const noBody = requestAnswer(request()).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await noBody).toBe(NOT_IN_TIME);

    const body = manualBody("application/x-cvn-answer+ndjson");
    fetchMock.mockResolvedValueOnce(body.response);
    const call = request();
    const stalled = requestAnswer(call).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(19_000);
    body.push('{"type":"text","text":"a"}\n');
    await vi.advanceTimersByTimeAsync(29_000);
    body.push('{"type":"text","text":"b"}\n');
    await vi.advanceTimersByTimeAsync(29_999);
    expect(call.pieces).toEqual(["a", "b"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await stalled).toBe(INTERRUPTED);
  });
});

describe("history endpoints and the online check", () => {
  it("lists a page with the query encoded and sessions made from the records", async () => {
    fetchMock.mockResolvedValue(
      json({
        records: [{ id: 7, title: "T", createdAt: "2026-01-02T03:04:05Z", durationSeconds: 95 }, { id: "x", title: "U", createdAt: "2026-01-03T00:00:00Z" }],
        pages: 3,
        total: 21,
        page: 2,
      }),
    );
    const list = await listInterviews("tok", 2, "a&b c");
    expect(sentUrl()).toBe(`${API_ORIGIN}/api/interviews/manage?page=2&q=a%26b%20c`);
    expect(list).toMatchObject({ pages: 3, total: 21, page: 2 });
    expect(list.sessions).toEqual([
      { id: 7, title: "T", createdAt: Date.parse("2026-01-02T03:04:05Z"), durationSeconds: 95, transcriptCount: null, reviewStatus: "ready" },
      { id: "x", title: "U", createdAt: Date.parse("2026-01-03T00:00:00Z"), durationSeconds: null, transcriptCount: null, reviewStatus: "ready" },
    ]);
    fetchMock.mockResolvedValue(json({ pages: 1 }));
    await expect(listInterviews("tok")).rejects.toThrow("请求失败");
  });

  it("fetches one interview with its transcript committed and its turns; a detail without its record fails", async () => {
    const detail = {
      session: { id: "a/b", title: "T", createdAt: "2026-01-02T03:04:05Z", interview: {} },
      transcript: [{ id: "t1", transcript: { source: "system", text: "Q", startedAt: 5 } }],
      turns: [{ id: "u1", interviewTurn: { question: "Q", userAnswer: "", assistantAnswer: "A" } }],
    };
    fetchMock.mockResolvedValueOnce(envelope(detail));
    const view = await fetchInterview("tok", "a/b");
    expect(sentUrl()).toBe(`${API_ORIGIN}/api/interviews/a%2Fb`);
    expect(view).toEqual({
      id: "a/b",
      title: "T",
      createdAt: Date.parse("2026-01-02T03:04:05Z"),
      durationSeconds: null,
      transcriptCount: 1,
      reviewStatus: "ready",
      transcript: [{ id: "t1", source: "system", text: "Q", committed: true, startedAt: 5 }],
      turns: [{ id: "u1", question: "Q", userAnswer: "", assistantAnswer: "A" }],
    });
    fetchMock.mockResolvedValueOnce(envelope({ ...detail, session: { ...detail.session, interview: undefined } }));
    await expect(fetchInterview("tok", "a/b")).rejects.toThrow("请求失败");
  });

  it("checks the account and the token in parallel", async () => {
    const resolvers: Array<() => void> = [];
    fetchMock.mockImplementation((url) => {
      const answer = String(url).endsWith("/api/desktop/account")
        ? envelope({ name: "n", email: "e", remainingCredits: 12 })
        : json(GOOD_TOKEN);
      return new Promise<Response>((resolve) => resolvers.push(() => resolve(answer)));
    });
    const check = checkOnlineServices("tok", "zh");
    await Promise.resolve();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    resolvers.forEach((resolve) => resolve());
    const result = await check;
    expect(result.remainingCredits).toBe(12);
    expect(result.realtimeAccess).toEqual(GOOD_TOKEN);
    expect(Number.isInteger(result.latencyMs)).toBe(true);
  });
});
