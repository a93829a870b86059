// The live interview in Chromium on the real hooks, API client and relay client, against the
// fake service and the fake relay. The fake host forwards the page's HTTP and websocket calls
// the way the desktop host's services do and answers the capture commands; the test plays the
// capture messages into the page (fixtures/interview), with the pair's sequence number in the
// samples, so the relay's records show exactly what was sent.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { buildFixture, startHarness, until } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";
import { hostWebSocket } from "./host-websocket.mjs";

const REPORT = {
  platform: "windows",
  checkedAt: 1,
  canStart: true,
  items: [
    { id: "microphone", label: "麦克风", detail: "开始面试时授权", status: "attention" },
    { id: "systemAudio", label: "系统音频", detail: "可用", status: "ready" },
    { id: "network", label: "网络", detail: "启动会话时检查", status: "attention" },
    { id: "asr", label: "实时服务", detail: "启动会话时检查", status: "attention" },
  ],
};
const INTERRUPTED = "回答未完整生成，请重试或切换模型。";
const QUICK = { closingResultsMs: 400 };

let service;
let harness;
let fixture;
const opened = [];

before(async () => {
  service = await startFakeService({ port: 0 });
  // A local-origin build: the relay on loopback passes beside the product's domain rule.
  fixture = await buildFixture("interview", {
    __CVN_API_ORIGIN__: JSON.stringify(service.url),
    __CVN_SERVICE_DOMAIN__: JSON.stringify("corvane.com"),
    __CVN_ALLOW_LOCAL_ORIGINS__: "true",
  });
  harness = await startHarness({ root: fixture.outDir });
});
after(async () => {
  await harness?.close();
  await service?.close();
  await fixture?.remove();
});
beforeEach(async () => {
  while (opened.length) await opened.pop().close();
  service.reset();
  issueAccessToken(service, { token: "tok-1" });
  service.state.relay.origin = harness.origin;
});

async function openInterview({ token = "tok-1", limits = QUICK, prefs = {}, host = {} } = {}) {
  const sockets = hostWebSocket();
  const query = new URLSearchParams({ token, limits: JSON.stringify(limits), prefs: JSON.stringify(prefs) });
  const view = await harness.openPage({
    path: `/?${query}`,
    host: {
      ...hostHttp([service.url]),
      ...sockets.handlers,
      run_preflight: () => REPORT,
      request_microphone_permission: () => REPORT,
      request_system_audio_permission: () => REPORT,
      start_capture: () => null,
      stop_capture: () => null,
      ...host,
    },
  });
  await view.page.waitForFunction(() => Boolean(window.__interview));
  const handle = {
    ...view,
    sockets,
    snapshot: () => view.page.evaluate(() => window.__interview.snapshot()),
    run: (method, ...args) => view.page.evaluate(([name, list]) => window.__interview[name](...list), [method, args]),
    /** Starts the call in the page without waiting for it. */
    begin: (method, ...args) =>
      view.page.evaluate(([name, list]) => {
        window.__pending = window.__interview[name](...list);
      }, [method, args]),
    settle: () => view.page.evaluate(() => window.__pending),
    pump: (options) => view.page.evaluate((o) => window.__interview.pump(o), options),
    hostCalls: async (name) => (await view.calls()).filter((call) => call.name === name),
    close: async () => {
      sockets.closeAll();
      await view.close();
    },
  };
  opened.push(handle);
  return handle;
}

const relayConnections = () => service.relay.connections();
const interview = () => service.state.interviews.at(-1);
const requests = (pattern) => service.log().filter((entry) => pattern.test(`${entry.method} ${entry.path}`));
const storedTexts = () => (interview()?.transcript ?? []).map((segment) => segment.text);
const result = (channel, text, extra = {}) => ({ channel, text, ...extra });
// Frames the page writes before it has seen its relay socket go are lost with that socket, so
// a test sends the frames the next relay is to answer only after this.
const socketLossSeen = (view) =>
  until("the relay socket's loss seen", async () => relayConnections().length >= 2 || (await view.snapshot()).connection === "reconnecting");

describe("a full interview", () => {
  test("token, capture, relay, both lanes, echo hidden but stored, an automatic answer, stop and finish", async () => {
    service.state.nextInterviewId = "a/b?c#d";
    service.state.relay.script = [
      { afterFrames: 4, ...result(1, "Tell me about") },
      { afterFrames: 6, ...result(1, "Tell me about a project you led.", { final: true, speech: true }) },
      { afterFrames: 8, ...result(0, "tell me about a project you led", { final: true }) },
      { afterFrames: 14, ...result(0, "I led the") },
      { afterFrames: 16, ...result(0, "I led the billing rewrite.", { final: true }) },
      { afterDone: true, ...result(0, "Thank you.", { final: true }) },
    ];
    // What the relay had heard when the host was asked to stop the device.
    let heardAtDeviceStop = null;
    const view = await openInterview({
      prefs: { language: "de", hotwords: ["kafka", " kafka "] },
      host: {
        stop_capture: () => {
          heardAtDeviceStop = relayConnections()[0].texts.slice();
          return null;
        },
      },
    });
    await view.run("start");
    let snapshot = await view.snapshot();
    assert.deepEqual([snapshot.isCapturing, snapshot.connection, snapshot.error], [true, "online", ""]);

    // Credentials, then capture with the token's session, then the relay with its query.
    const [issued] = service.state.relayTokens;
    assert.deepEqual([issued.language, issued.client, issued.accessToken], ["de", "desktop", "tok-1"]);
    const [capture] = await view.hostCalls("start_capture");
    assert.equal(capture.args.sessionId, issued.sessionId);
    const [connection] = relayConnections();
    assert.deepEqual(connection.query, {
      token: [issued.sessionToken],
      language: ["auto"],
      multichannel: ["true"],
      channels: ["2"],
      keyterm: ["kafka"],
    });
    assert.equal(connection.origin, harness.origin);

    // The interviewer's question and its echo on the microphone.
    await view.pump({ from: 1, count: 10 });
    const question = await until("the automatic answer request", () => requests(/^POST .*\/turn$/)[0]);
    const finalSent = relayConnections()[0].sent.find((entry) => entry.final && entry.channel === 1).time;
    const delay = question.time - finalSent;
    assert.ok(delay >= 800 && delay < 1_800, `answer requested ${delay} ms after the final`);
    assert.equal(question.target, "/api/interviews/a%2Fb%3Fc%23d/turn");
    assert.equal(question.headers.accept, "application/x-cvn-answer+ndjson");
    assert.deepEqual(JSON.parse(question.body), {
      question: "Interviewer/System: Tell me about a project you led.\nCURRENT_INTERVIEWER_QUESTION: Tell me about a project you led.",
      currentQuestion: "Tell me about a project you led.",
      userAnswer: "",
      language: "de",
      responseLength: "balanced",
      resumeContext: "",
      jobDescription: "",
      targetRole: "",
      seniority: "",
      modelChoice: "auto",
      extraRequirements: "",
      useKnowledge: true,
      knowledgeLimit: 5,
    });
    snapshot = await until("the streamed answer", async () => {
      const shown = await view.snapshot();
      return !shown.isAnswering && shown.answer ? shown : null;
    });
    assert.equal(snapshot.answer, service.state.answer.texts.join(""));
    assert.ok(snapshot.answerLatencyMs >= 0);

    // The candidate speaks (loud microphone samples): the first transcript's latency is reported.
    await view.pump({ from: 11, count: 10, microphone: 2_000 });
    snapshot = await until("the candidate's final", async () => {
      const shown = await view.snapshot();
      return shown.segments.some((segment) => segment.text === "I led the billing rewrite.") ? shown : null;
    });
    assert.deepEqual(
      snapshot.segments.map((segment) => [segment.source, segment.text, segment.committed]),
      [
        ["system", "Tell me about a project you led.", true],
        ["microphone", "I led the billing rewrite.", true],
      ],
    );
    assert.deepEqual(Object.keys(snapshot.asrLatencyMs), ["microphone"]);
    assert.ok(snapshot.asrLatencyMs.microphone >= 0 && snapshot.asrLatencyMs.microphone < 2_000);

    const stopAt = Date.now();
    await view.run("stop");
    snapshot = await view.snapshot();
    assert.deepEqual([snapshot.isCapturing, snapshot.connection], [false, "idle"]);

    // "audio.done" after the last frame, then our close, every frame exactly 1,280 bytes.
    const ended = relayConnections()[0];
    assert.deepEqual([ended.frames, ended.badFrames, ended.doneAtFrame], [20, 0, 20]);
    assert.deepEqual(ended.texts, [{ type: "audio.done" }]);
    assert.deepEqual(
      service.relay.frames(ended.id).map((frame) => frame.first),
      Array.from({ length: 20 }, (_, i) => [i + 1, -(i + 1)]),
    );
    assert.deepEqual([ended.closed.by, ended.closed.code, ended.closed.reason], ["client", 1000, "Disconnected by client"]);
    assert.equal((await view.hostCalls("stop_capture")).length, 1);
    assert.deepEqual(heardAtDeviceStop, [{ type: "audio.done" }], "audio.done reached the relay before stop_capture");

    // Every final stored once, the echo and the closing words included; then the finish.
    assert.deepEqual(storedTexts(), [
      "Tell me about a project you led.",
      "tell me about a project you led",
      "I led the billing rewrite.",
      "Thank you.",
    ]);
    const uploads = requests(/\/transcript$/);
    assert.ok(uploads.every((entry) => entry.target === "/api/interviews/a%2Fb%3Fc%23d/transcript"));
    const [finish] = requests(/\/finish$/);
    assert.ok(finish.time >= Math.max(...uploads.map((entry) => entry.time)));
    const online = relayConnections()[0].time;
    const expected = Math.round((stopAt - online) / 1000);
    assert.ok(Math.abs(interview().finished.durationSeconds - expected) <= 1, `${interview().finished.durationSeconds} vs ${expected}`);
    await until("the refreshed history", async () => (await view.snapshot()).savedSessions.includes("a/b?c#d"));
    assert.equal(requests(/^GET \/api\/interviews\/manage/).length, 2);
    assert.deepEqual(view.errors, []);
  });

  test("finals recognised while the interview is created are uploaded once each after it", async () => {
    service.setRoute("POST", "/api/interviews/new", { delayMs: 2_000, times: 1 });
    service.state.relay.script = [
      { afterFrames: 2, ...result(0, "First answer", { final: true }) },
      { afterFrames: 3, ...result(1, "A partial") },
      { afterFrames: 4, ...result(1, "Second question?", { final: true }) },
      { afterFrames: 6, ...result(0, "Third words", { final: true }) },
    ];
    const view = await openInterview();
    await view.begin("start");
    await until("the relay connection", () => relayConnections().length === 1);
    await view.pump({ from: 1, count: 8 });
    await until("three finals on the page", async () => (await view.snapshot()).segments.length === 3);
    assert.equal(requests(/\/transcript$/).length, 0);
    await view.settle();
    await until("three uploads", () => storedTexts().length === 3);
    await new Promise((resolve) => setTimeout(resolve, 300));
    // Uploads run side by side, so they may arrive in any order.
    assert.deepEqual(storedTexts().sort(), ["First answer", "Second question?", "Third words"]);
    // The question waiting since before the creation is answered after it.
    await until("the answer request", () => requests(/\/turn$/).length === 1);
    assert.deepEqual(view.errors, []);
  });
});

describe("the relay connection", () => {
  test("a drop reconnects at 500 ms with a new token, sends again what no pong answered for, then the queue in order; after 1011 it backs off", async () => {
    service.state.relay.scripts = [[{ afterFrames: 10, drop: true }]];
    const view = await openInterview();
    await view.run("start");
    // The relay drops the socket after frame 10.
    await view.pump({ from: 1, count: 10 });
    await socketLossSeen(view);
    await view.pump({ from: 11, count: 30 });
    const [first, second] = await until("the last frame on the second connection", () => {
      const list = relayConnections();
      return list.length >= 2 && service.relay.frames(list[1].id).some((frame) => frame.first[0] === 40) ? list : null;
    });
    assert.equal(first.closed.code, 1006);
    assert.notEqual(second.token, first.token);
    assert.equal(second.token, service.state.relayTokens[1].sessionToken);
    const gap = second.time - first.closed.time;
    assert.ok(gap >= 500 && gap < 1_200, `reconnected after ${gap} ms`);
    assert.deepEqual(service.relay.frames(first.id).map((frame) => frame.first[0]), Array.from({ length: 10 }, (_, i) => i + 1));
    // The host pings every 5 s: what the first relay read behind its last pong goes again.
    const answered = Number(first.pongs.at(-1)?.data ?? 0);
    assert.deepEqual(
      service.relay.frames(second.id).map((frame) => frame.first[0]),
      Array.from({ length: 40 - answered }, (_, i) => answered + i + 1),
      "in sequence order, each once",
    );
    assert.equal((await view.snapshot()).error, "");

    // A result shows the connection works: the next outage starts from the shortest delay.
    service.relay.send({ type: "Results", channel_index: 0, text: "I led the rewrite.", is_final: true }, second.id);
    await until("the result", async () => (await view.snapshot()).segments.some((segment) => segment.text === "I led the rewrite."));
    service.state.relay.handshakes = [{ status: 503 }, { status: 503 }];
    service.relay.close(1011, "", second.id);
    const closeText = "实时服务连接异常关闭（代码 1011）";
    await until("the close text", async () => (await view.snapshot()).error === closeText);
    const attempts = await until("three more attempts", () => (relayConnections().length >= 5 ? relayConnections() : null), 8_000);
    const closedAt = attempts[1].closed.time;
    const gaps = [attempts[2].time - closedAt, attempts[3].time - attempts[2].time, attempts[4].time - attempts[3].time];
    // Timers never fire early; the upper bounds leave room for a loaded machine.
    assert.ok(gaps[0] >= 500 && gaps[0] < 1_200, `gaps ${gaps}`);
    assert.ok(gaps[1] >= 1_000 && gaps[1] < 1_700, `gaps ${gaps}`);
    assert.ok(gaps[2] >= 2_000 && gaps[2] < 2_700, `gaps ${gaps}`);
    assert.deepEqual(attempts.slice(2).map((entry) => entry.status), ["refused 503", "refused 503", "accepted"]);
    const snapshot = await until("online again", async () => ((await view.snapshot()).connection === "online" ? view.snapshot() : null));
    assert.equal(snapshot.error, "");
    assert.deepEqual(view.errors, []);
  });

  test("a relay that stops reading for a while: sends the host refuses for a full buffer wait, and every frame arrives once, in order", async () => {
    service.state.relay.handshakes = [{ pauseReads: true }];
    // Filling the loopback's buffers takes longer than the 15 s after which a relay that
    // answers no ping counts as gone; here it only lags, so it is given longer.
    const view = await openInterview({ limits: { ...QUICK, relayPongTimeoutMs: 120_000 } });
    await view.run("start");
    // Fill the loopback's socket buffers, then the host's 512,000 bytes, a batch at a time
    // (a batch stays below the 500-frame queue, so no frame is dropped by its rule).
    let pumped = 0;
    while (view.sockets.sends().refused === 0) {
      assert.ok(pumped < 12_000, "the paused relay never backed up");
      await view.pump({ from: pumped + 1, count: 400, intervalMs: 0 });
      pumped += 400;
      await until("the batch sent or refused", () => view.sockets.sends().taken >= pumped || view.sockets.sends().refused > 0);
    }
    // Frames recorded while the buffer is full wait behind the refused one; it is offered again.
    await view.pump({ from: pumped + 1, count: 100, intervalMs: 0 });
    pumped += 100;
    const refused = view.sockets.sends().refused;
    await until("the refused frame offered again", () => view.sockets.sends().refused >= refused + 2);
    // A relay that lags answers late: a result before it reads again, or the speech it then
    // reads at once (the sequence numbers are loud samples) would count as unanswered.
    service.relay.send({ type: "Results", channel_index: 0, text: "late words", is_final: false });
    await until("the late result", async () => (await view.snapshot()).segments.some((segment) => segment.text === "late words"));
    service.relay.setReading(true);
    const [connection] = await until("every frame at the relay", () => {
      const list = relayConnections();
      return list[0].frames >= pumped ? list : null;
    }, 30_000);
    const sent = service.relay.frames(connection.id).map((frame) => frame.first[0]);
    assert.deepEqual(sent, Array.from({ length: pumped }, (_, i) => i + 1));
    assert.equal(relayConnections().length, 1, "the socket was kept");
    const snapshot = await view.snapshot();
    assert.deepEqual([snapshot.connection, snapshot.error], ["online", ""]);
  });

  test("a handshake that never completes fails the start after 8 s and releases the capture", async () => {
    service.state.relay.handshakes = [{ hang: true }];
    const view = await openInterview();
    const started = Date.now();
    await view.run("start");
    const took = Date.now() - started;
    const snapshot = await view.snapshot();
    assert.equal(snapshot.error, "连接实时转写失败：无法连接实时服务：连接实时服务超时");
    assert.ok(took >= 8_000 && took < 10_000, `failed after ${took} ms`);
    assert.deepEqual([snapshot.isCapturing, snapshot.connection], [false, "idle"]);
    assert.equal((await view.hostCalls("stop_capture")).length, 1);
    assert.equal(requests(/^POST \/api\/interviews\/new$/).length, 0);
  });
});

describe("uploads", () => {
  test("two failures then success, spaced 500 and 1,000 ms", async () => {
    service.setRoute("POST", "/api/interviews/:id/transcript", { status: 500, body: { code: 500, message: "x", data: null }, failTimes: 2 });
    service.state.relay.script = [{ afterFrames: 2, ...result(0, "Hello there", { final: true }) }];
    const view = await openInterview();
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the stored segment", () => storedTexts().length === 1);
    const times = requests(/\/transcript$/).map((entry) => entry.time);
    assert.equal(times.length, 3);
    // Only the lower bounds: a busy machine stretches every wait, and the exact schedule is
    // the hook's unit table's to check on a fake clock.
    assert.ok(times[1] - times[0] >= 500, `${times}`);
    assert.ok(times[2] - times[1] >= 1_000, `${times}`);
    assert.equal((await view.snapshot()).error, "");
  });

  test("a stop finishes the interview only after its last upload, one slower than any stop bound stored first", async () => {
    service.setRoute("POST", "/api/interviews/:id/transcript", { delayMs: 2_500, times: 1 });
    service.state.relay.script = [{ afterFrames: 2, ...result(0, "Hello there", { final: true }) }];
    const view = await openInterview();
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the upload", () => requests(/\/transcript$/).length === 1);
    await view.run("stop");
    assert.deepEqual(storedTexts(), ["Hello there"]);
    const [upload] = requests(/\/transcript$/);
    const [finish] = requests(/\/finish$/);
    assert.ok(finish.time >= upload.time + 2_500, `finish ${finish.time - upload.time} ms after the upload began`);
    assert.equal((await view.snapshot()).error, "");
  });

  test("a hung upload: each attempt times out, one more before the finish, the error shows, and only then is the interview finished", async () => {
    service.setRoute("POST", "/api/interviews/:id/transcript", { hang: true });
    service.state.relay.script = [{ afterFrames: 2, ...result(0, "Hello there", { final: true }) }];
    const view = await openInterview({ limits: { ...QUICK, uploadTimeoutMs: 300, uploadRetryBaseMs: 50 } });
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the first attempt", () => requests(/\/transcript$/).length === 1);
    await view.run("stop");
    const attempts = requests(/\/transcript$/);
    const finishes = requests(/\/finish$/);
    // Four quick attempts, then the one that the stop makes before the finish.
    assert.deepEqual([attempts.length, finishes.length], [5, 1]);
    assert.deepEqual(new Set(attempts.map((attempt) => JSON.parse(attempt.body).id)).size, 1);
    // The page gives up on the last attempt at its time-out, and only then finishes.
    assert.ok(attempts[4].aborted, "the last attempt given up");
    assert.ok(finishes[0].time >= attempts[4].abortedAt, "the finish after the last attempt's time-out");
    assert.equal((await view.snapshot()).error, "转写记录暂时无法保存");
  });

  test("a token renewed mid-recording: every segment stored with the current token, no 401", async () => {
    service.state.relay.scripts = [
      [
        { afterFrames: 2, ...result(0, "Before the renewal", { final: true }) },
        { afterFrames: 10, drop: true },
      ],
      [{ afterFrames: 2, ...result(1, "After the renewal?", { final: true }) }],
    ];
    const view = await openInterview();
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the first segment stored", () => storedTexts().length === 1);
    // The sign-in flow renews the token; the old one stops working at once.
    issueAccessToken(service, { token: "tok-2" });
    await view.run("setToken", "tok-2");
    delete service.state.auth.accessTokens["tok-1"];
    // The relay drops the socket after frame 10.
    await view.pump({ from: 5, count: 6 });
    await socketLossSeen(view);
    await view.pump({ from: 11, count: 24 });
    await until("the second segment stored", () => storedTexts().length === 2);
    await view.run("stop");
    assert.deepEqual(storedTexts(), ["Before the renewal", "After the renewal?"]);
    // One attempt each: a request with the old token would have been refused and retried.
    assert.equal(requests(/\/transcript$/).length, 2);
    assert.equal(service.state.relayTokens[1].accessToken, "tok-2");
    assert.equal(requests(/\/finish$/)[0].headers.authorization, "Bearer tok-2");
    assert.ok(interview().finished);
    assert.equal(service.state.interviews.length, 1);
    assert.equal(relayConnections().length, 2);
    assert.equal((await view.snapshot()).error, "");
  });
});

describe("answers", () => {
  test("faults of the answer stream show their texts and never block the next answer", async () => {
    service.state.relay.script = [{ afterFrames: 2, ...result(1, "What is a B-tree?", { final: true }) }];
    const view = await openInterview({ limits: { ...QUICK, answerFirstByteMs: 1_500, answerIdleMs: 800 } });
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the automatic answer", async () => (await view.snapshot()).answer !== "");
    const cases = [
      [{ fault: "no-done" }, INTERRUPTED],
      [{ fault: "malformed" }, INTERRUPTED],
      [{ fault: "long-line" }, INTERRUPTED],
      [{ fault: "reset" }, INTERRUPTED],
      [{ fault: "stall" }, INTERRUPTED],
      [{ status: 402 }, "积分不足，请先在网页端充值。"],
      // Any reply that is not the stream is the answer as plain text, whatever its type.
      [{ fault: "text/plain", texts: ["Plain ", "answer €"] }, ""],
      [{ fault: "json", texts: ["As JSON"] }, "", '{"answer":"As JSON"}'],
      [{ fault: "untyped", texts: ["No type ", "at all €"] }, ""],
      [{ fault: null, texts: ["Fine again."] }, ""],
    ];
    for (const [change, error, answer = change.texts?.join("")] of cases) {
      Object.assign(service.state.answer, { fault: null, status: null, texts: ["Piece one. ", "Piece two."] }, change);
      const before = requests(/\/turn$/).length;
      await view.run("answer");
      const snapshot = await until(`the answer with ${JSON.stringify(change)}`, async () => {
        const shown = await view.snapshot();
        return requests(/\/turn$/).length > before && !shown.isAnswering ? shown : null;
      }, 8_000);
      assert.equal(snapshot.error, error, JSON.stringify(change));
      if (!error) assert.equal(snapshot.answer, answer);
    }
    assert.deepEqual(view.errors, []);
  });
});

describe("stopping early and signing out", () => {
  test("a stop during the token request: nothing is captured or connected", async () => {
    service.setRoute("POST", "/api/interviews/realtime-transcription-token", { hold: "token", times: 1 });
    const view = await openInterview();
    await view.begin("start");
    await until("the token request", () => requests(/realtime-transcription-token/).length === 1);
    await view.run("stop");
    service.release("token");
    await view.settle();
    const snapshot = await view.snapshot();
    assert.deepEqual([snapshot.isCapturing, snapshot.connection, snapshot.error], [false, "idle", ""]);
    assert.equal((await view.hostCalls("start_capture")).length, 0);
    assert.equal(relayConnections().length, 0);
  });

  test("a stop during the interview creation goes on saving: once created, the early final is stored and the interview finished", async () => {
    service.setRoute("POST", "/api/interviews/new", { hold: "create", times: 1 });
    service.state.relay.script = [{ afterFrames: 1, ...result(0, "Early words", { final: true }) }];
    const view = await openInterview();
    await view.begin("start");
    await until("the creation request", () => requests(/^POST \/api\/interviews\/new$/).length === 1);
    await view.pump({ from: 1, count: 3 });
    await until("the early final", async () => (await view.snapshot()).segments.length === 1);
    const stop = view.run("stop");
    await until("the saving shown", async () => (await view.snapshot()).isSaving);
    service.release("create");
    await stop;
    await view.settle();
    assert.equal(service.state.interviews.length, 1);
    assert.deepEqual(storedTexts(), ["Early words"]);
    assert.ok(interview().finished);
    assert.equal(requests(/\/finish$/).length, 1);
    assert.deepEqual([(await view.snapshot()).isSaving, (await view.snapshot()).error], [false, ""]);
  });

  test("signing out while recording stops capture and relay, clears the view and finishes nothing", async () => {
    service.state.relay.script = [{ afterFrames: 2, ...result(1, "Question one?", { final: true }) }];
    const view = await openInterview();
    await view.run("preflight");
    assert.equal((await view.snapshot()).preflight.canStart, true);
    await view.run("start");
    await view.pump({ from: 1, count: 4 });
    await until("the question", async () => (await view.snapshot()).segments.length === 1);
    await view.run("setToken", "");
    const snapshot = await until("the cleared view", async () => {
      const shown = await view.snapshot();
      return shown.segments.length === 0 && !shown.isCapturing ? shown : null;
    });
    assert.deepEqual([snapshot.preflight, snapshot.answer, snapshot.connection, snapshot.error], [null, "", "idle", ""]);
    await until("the relay closed", () => relayConnections()[0].closed);
    assert.equal((await view.hostCalls("stop_capture")).length, 1);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(requests(/\/finish$/).length, 0);
  });
});

describe("bad input from the relay", () => {
  test("odd messages are ignored, a huge text is cut, an oversized message reconnects, no final is lost", async () => {
    const huge = "y".repeat(1_900_000);
    service.state.relay.scripts = [
      [
        { afterFrames: 1, message: "not json" },
        { afterFrames: 1, message: [1, 2, 3] },
        { afterFrames: 1, message: { type: "Results", channel_index: "1", text: "string channel", is_final: true } },
        { afterFrames: 1, message: { type: "Results", channel_index: 5, text: "channel five", is_final: true } },
        { afterFrames: 2, message: { type: "Results", channel_index: 1, text: "final as a string", is_final: "true" } },
        { afterFrames: 3, message: { type: "Results", channel_index: 1, text: huge, is_final: true } },
        { afterFrames: 4, bytes: 2_000_001 },
      ],
      [{ afterFrames: 2, ...result(0, "After the big message", { final: true }) }],
    ];
    const view = await openInterview();
    await view.run("start");
    // The page closes the first socket over the message sent after frame 4.
    await view.pump({ from: 1, count: 4 });
    await socketLossSeen(view);
    await view.pump({ from: 5, count: 26 });
    const snapshot = await until("the final after the reconnect", async () => {
      const shown = await view.snapshot();
      return shown.segments.some((segment) => segment.text === "After the big message") ? shown : null;
    });
    assert.equal(relayConnections()[0].closed.code, 1009);
    assert.equal(relayConnections().length, 2);
    assert.deepEqual(
      snapshot.segments.map((segment) => [segment.source, segment.text.length, segment.committed]),
      [
        ["system", 8_000, true],
        ["microphone", "After the big message".length, true],
      ],
    );
    // The partial "final as a string" was replaced by the cut final of the same utterance.
    await until("both finals stored", () => storedTexts().length === 2);
    assert.deepEqual(storedTexts().map((text) => text.length), [8_000, 21]);
    assert.deepEqual(view.errors, []);
  });
});
