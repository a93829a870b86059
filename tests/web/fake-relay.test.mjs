// The fake relay and the interview routes as the page tests drive them: handshake checks and
// faults, frame records, scripts, energy mode, and the answer stream's shapes.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import WebSocket from "ws";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";

let service;
before(async () => {
  service = await startFakeService({ port: 0 });
});
after(async () => {
  await service?.close();
});
beforeEach(() => {
  service.reset();
  issueAccessToken(service, { token: "t" });
});

const auth = { authorization: "Bearer t" };
async function issueToken() {
  const response = await fetch(`${service.url}/api/interviews/realtime-transcription-token`, {
    method: "POST",
    headers: { ...auth, "content-type": "application/json" },
    body: JSON.stringify({ language: "en", client: "desktop" }),
  });
  return response.json();
}

function open(url, origin = "http://page.test") {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers: origin ? { Origin: origin } : {} });
    const messages = [];
    socket.on("message", (data) => messages.push(JSON.parse(data.toString())));
    socket.on("open", () => resolve({ socket, messages }));
    socket.on("unexpected-response", (_request, response) => reject(new Error(String(response.statusCode))));
    socket.on("error", (error) => reject(error));
  });
}

async function until(check, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const relayUrl = (token, query = "language=auto&multichannel=true&channels=2") =>
  `${token.websocketUrl}?token=${encodeURIComponent(token.sessionToken)}&${query}`;

function frame(mic, sys) {
  const bytes = Buffer.alloc(1280);
  for (let i = 0; i < 320; i += 1) {
    bytes.writeInt16LE(i === 0 ? mic.first : mic.level * (i % 2 ? 1 : -1), 4 * i);
    bytes.writeInt16LE(i === 0 ? sys.first : sys.level * (i % 2 ? 1 : -1), 4 * i + 2);
  }
  return bytes;
}

describe("handshake", () => {
  test("unique tokens; an unknown or reused token, missing parameters or Origin are refused", async () => {
    const [first, second] = [await issueToken(), await issueToken()];
    assert.equal(first.protocol, "cvn-dual-channel-v1");
    assert.notEqual(first.sessionToken, second.sessionToken);
    assert.notEqual(first.sessionId, second.sessionId);
    assert.equal(first.websocketUrl, service.relay.url);

    await assert.rejects(open(relayUrl({ ...first, sessionToken: "made-up" })), /401/);
    await assert.rejects(open(relayUrl(first, "language=auto&channels=2")), /400/);
    const third = await issueToken();
    await assert.rejects(open(relayUrl(third), null), /403/);
    service.state.relay.origin = "http://right.test";
    const fourth = await issueToken();
    await assert.rejects(open(relayUrl(fourth), "http://wrong.test"), /403/);
    const fifth = await issueToken();
    const { socket } = await open(relayUrl(fifth), "http://right.test");
    socket.close();
    // Each token opens one connection only.
    await assert.rejects(open(relayUrl(fifth), "http://right.test"), /401/);
    assert.deepEqual(
      service.relay.connections().map((entry) => entry.status),
      ["refused 401", "refused 400", "refused 403", "refused 403", "accepted", "refused 401"],
    );
  });

  test("faults: a refusal, a close after accepting, a drop, then a normal connection", async () => {
    service.state.relay.handshakes = [{ status: 503 }, { closeAfterAccept: 4001, reason: "go away" }, { dropAfterAccept: true }];
    await assert.rejects(open(relayUrl(await issueToken())), /503/);
    const closes = [];
    for (let i = 0; i < 2; i += 1) {
      const { socket } = await open(relayUrl(await issueToken()));
      closes.push(await new Promise((resolve) => socket.on("close", (code, reason) => resolve(`${code} ${reason}`))));
    }
    assert.deepEqual(closes, ["4001 go away", "1006 "]);
    const { socket } = await open(relayUrl(await issueToken()));
    socket.close(1000, "Disconnected by client");
    await service.relay.waitFor(() => service.relay.connections().at(-1).closed);
    assert.deepEqual(service.relay.connections().at(-1).closed.by, "client");
  });

  test("a paused connection reads nothing, so the client's sends back up, until it is resumed", async () => {
    service.state.relay.handshakes = [{ pauseReads: true }];
    const { socket } = await open(relayUrl(await issueToken()));
    assert.equal(service.relay.connections()[0].paused, true);
    // More than the loopback's socket buffers take.
    const bytes = frame({ first: 1, level: 0 }, { first: -1, level: 0 });
    let sent = 0;
    while (socket.bufferedAmount === 0 && sent < 20_000) {
      socket.send(bytes);
      sent += 1;
      if (sent % 100 === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    }
    assert.ok(socket.bufferedAmount > 0, `backed up after ${sent} frames`);
    assert.ok(service.relay.connections()[0].frames < sent);
    service.relay.setReading(true);
    await service.relay.waitFor(() => service.relay.connections()[0].frames === sent);
    assert.equal(service.relay.connections()[0].paused, false);
    socket.close();
  });
});

describe("scripted faults", () => {
  test("a close right after each accept, connection after connection", async () => {
    service.state.relay.script = [{ atMs: 100, close: 4003, reason: "credits exhausted" }];
    for (let i = 0; i < 2; i += 1) {
      const { socket } = await open(relayUrl(await issueToken()));
      const closed = await new Promise((resolve) => socket.on("close", (code, reason) => resolve(`${code} ${reason}`)));
      assert.equal(closed, "4003 credits exhausted");
    }
    await service.relay.waitFor(() => service.relay.connections().every((entry) => entry.closed));
    assert.deepEqual(
      service.relay.connections().map((entry) => [entry.status, entry.closed?.by]),
      [
        ["accepted", "relay"],
        ["accepted", "relay"],
      ],
    );
  });

  test("reads paused for good after some frames: nothing later is taken in, the sends back up, the socket stays open", async () => {
    service.state.relay.scripts = [[{ afterFrames: 2, pauseReads: true }]];
    const { socket } = await open(relayUrl(await issueToken()));
    const bytes = frame({ first: 1, level: 0 }, { first: -1, level: 0 });
    for (let i = 0; i < 5; i += 1) socket.send(bytes);
    socket.send(JSON.stringify({ type: "audio.done" }));
    await service.relay.waitFor(() => service.relay.connections()[0].paused);
    let sent = 0;
    while (socket.bufferedAmount === 0 && sent < 20_000) {
      socket.send(bytes);
      sent += 1;
      if (sent % 100 === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    }
    assert.ok(socket.bufferedAmount > 0, `backed up after ${sent} more frames`);
    const [entry] = service.relay.connections();
    assert.deepEqual([entry.frames, entry.texts, entry.doneAtFrame, entry.closed], [2, [], null, null]);
    socket.terminate();
  });
});

describe("pings and results", () => {
  const pinged = (socket, payload) =>
    new Promise((resolve) => {
      socket.once("pong", (data) => resolve(data.toString()));
      socket.ping(payload);
    });

  test("a ping is answered after the frames before it; a paused relay answers none until it reads again", async () => {
    // Paused after frame 2 while the rest and the ping were on their way, in one read.
    service.state.relay.scripts = [[{ afterFrames: 2, pauseReads: true }]];
    const { socket } = await open(relayUrl(await issueToken()));
    const bytes = frame({ first: 1, level: 0 }, { first: -1, level: 0 });
    socket.send(bytes);
    assert.equal(await pinged(socket, "1"), "1");
    for (let i = 0; i < 4; i += 1) socket.send(bytes);
    let answered = null;
    void pinged(socket, "5").then((data) => {
      answered = data;
    });
    await service.relay.waitFor(() => service.relay.connections()[0].paused);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual([answered, service.relay.connections()[0].frames], [null, 2]);
    service.relay.setReading(true);
    await until(() => answered !== null);
    assert.equal(answered, "5");
    assert.deepEqual(
      service.relay.connections()[0].pongs.map(({ data, frames }) => ({ data, frames })),
      [
        { data: "1", frames: 1 },
        { data: "5", frames: 5 },
      ],
    );
    socket.close();
  });

  test("a muted connection reads and answers pings but sends no result, until it is unmuted; a handshake fault and a script entry mute as well", async () => {
    service.state.relay.mode = "energy";
    const loud = frame({ first: 0, level: 5000 }, { first: 0, level: 0 });
    const quiet = frame({ first: 0, level: 0 }, { first: 0, level: 0 });
    const utterance = (socket) => {
      for (let i = 0; i < 20; i += 1) socket.send(loud);
      for (let i = 0; i < 20; i += 1) socket.send(quiet);
    };
    service.state.relay.handshakes = [{ mute: true }];
    service.state.relay.scripts = [[], [{ afterFrames: 1, mute: true }]];
    for (let n = 0; n < 2; n += 1) {
      const { socket, messages } = await open(relayUrl(await issueToken()));
      utterance(socket);
      assert.equal(await pinged(socket, "40"), "40");
      const entry = service.relay.connections()[n];
      assert.deepEqual([entry.frames, entry.muted, messages], [40, true, []]);
      service.relay.setMuted(false, entry.id);
      utterance(socket);
      await until(() => messages.some((message) => message.is_final));
      assert.ok(messages.every((message) => message.text === "candidate utterance 2"));
      socket.close();
    }
  });
});

describe("a connection", () => {
  test("records frames with both channels decoded, scripts by frame count, and audio.done", async () => {
    service.state.relay.script = [
      { afterFrames: 2, channel: 1, text: "Hello there", final: true },
      { afterDone: true, channel: 0, text: "Bye", final: true },
    ];
    service.state.relay.closeOnDone = true;
    const { socket, messages } = await open(relayUrl(await issueToken()));
    socket.send(frame({ first: 1, level: 0 }, { first: -1, level: 500 }));
    socket.send(frame({ first: 2, level: 700 }, { first: -2, level: 0 }));
    socket.send(Buffer.alloc(100));
    socket.send(JSON.stringify({ type: "audio.done" }));
    const closed = await new Promise((resolve) => socket.on("close", (code) => resolve(code)));
    assert.equal(closed, 1000);
    const [entry] = await service.relay.waitFor(() => service.relay.connections()[0].closed && service.relay.connections());
    assert.equal(entry.frames, 3);
    assert.equal(entry.badFrames, 1);
    assert.equal(entry.doneAtFrame, 3);
    assert.deepEqual(service.relay.frames(entry.id, 0, 2), [
      { size: 1280, first: [1, -1], peak: [1, 500] },
      { size: 1280, first: [2, -2], peak: [700, 2] },
    ]);
    assert.deepEqual(
      messages.map((message) => [message.channel_index, message.text, message.is_final]),
      [
        [1, "Hello there", true],
        [0, "Bye", true],
      ],
    );
    assert.equal(entry.closed.by, "relay");
  });

  test("energy mode answers for the channel that carries sound", async () => {
    service.state.relay.mode = "energy";
    const { socket, messages } = await open(relayUrl(await issueToken()));
    const loudMic = frame({ first: 0, level: 5000 }, { first: 0, level: 0 });
    const quiet = frame({ first: 0, level: 0 }, { first: 0, level: 0 });
    for (let i = 0; i < 20; i += 1) socket.send(loudMic);
    for (let i = 0; i < 20; i += 1) socket.send(quiet);
    await until(() => messages.some((message) => message.is_final));
    assert.ok(messages.length >= 2);
    assert.ok(messages.every((message) => message.channel_index === 0));
    assert.deepEqual(messages.at(-1), {
      type: "Results",
      channel_index: 0,
      text: "candidate utterance 1",
      is_final: true,
      speech_final: true,
    });
    socket.close();
  });
});

describe("the answer stream", () => {
  const turn = async () => {
    const created = await (
      await fetch(`${service.url}/api/interviews/new`, { method: "POST", headers: auth, body: "{}" })
    ).json();
    return fetch(`${service.url}/api/interviews/${encodeURIComponent(created.data.id)}/turn`, {
      method: "POST",
      headers: auth,
      body: JSON.stringify({ currentQuestion: "Q" }),
    });
  };

  test("streams text lines and done, cut inside lines and characters", async () => {
    const response = await turn();
    assert.match(response.headers.get("content-type"), /^application\/x-cvn-answer\+ndjson/);
    const reader = response.body.getReader();
    const chunks = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(Buffer.from(value));
    }
    const text = Buffer.concat(chunks).toString("utf8");
    assert.deepEqual(text.trim().split("\n").map((line) => JSON.parse(line).type), ["text", "text", "text", "done"]);
    // Some chunk ends inside a multi-byte character.
    assert.ok(chunks.some((chunk) => chunk.at(-1) >= 0xc0));
    assert.equal(service.state.interviews[0].turns[0].question, "Q");
  });

  test("the configured id lands in the raw targets encoded", async () => {
    service.state.nextInterviewId = "a/b?c#d";
    await turn();
    assert.equal(service.log().at(-1).target, "/api/interviews/a%2Fb%3Fc%23d/turn");
    const detail = await (await fetch(`${service.url}/api/interviews/a%2Fb%3Fc%23d`, { headers: auth })).json();
    assert.equal(detail.data.session.id, "a/b?c#d");
  });
});
