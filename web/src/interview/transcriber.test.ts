// The relay client on the fake host's websocket service: the host's wire exactly as the page
// sends it, the relay's messages pushed on the connection's channel.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import type { AudioEvent } from "./nativeCapture";
import type { TranscriptionToken, TranscriptSegment } from "./records";
import { DualChannelTranscriber, RefreshRefused, SEND_RETRY_DELAY_MS, type TranscriberCallbacks } from "./transcriber";

const ORIGIN = "cvn://app";

function token(n: number): TranscriptionToken {
  return {
    protocol: "cvn-dual-channel-v1",
    transport: "websocket",
    websocketUrl: "wss://asr-edge.corvane.com/v1/listen",
    sessionToken: `relay-${n}`,
    sessionId: `session-${n}`,
  };
}

function samplesBase64(values: number[] | number, count = 320): string {
  const bytes: number[] = [];
  for (let i = 0; i < count; i += 1) {
    const value = Array.isArray(values) ? (values[i] ?? 0) : values;
    const unsigned = value < 0 ? value + 0x10000 : value;
    bytes.push(unsigned & 0xff, unsigned >> 8);
  }
  return btoa(String.fromCharCode(...bytes));
}

function pcm(seq: number, source: "microphone" | "system", value: number | number[] = 0, captureTime = 1_000 + seq * 20): AudioEvent {
  return { kind: "pcm", sessionId: "s", source, seq, captureTime, sampleRate: 16_000, samplesBase64: samplesBase64(value) };
}

interface Connection {
  args: { url: string; onMessage: { __cvnChannel: number }; config: Record<string, unknown> };
  id: number;
  sent: Array<{ type: string; data: unknown }>;
  accept: () => void;
  refuse: (text: string) => void;
}

interface Relay {
  fake: FakeHost;
  connections: Connection[];
  autoAccept: boolean;
  failSends: string | null;
  /** The host's send buffer when set: bytes taken and not yet on the wire, and its limit. */
  buffer: { used: number; limit: number } | null;
  /** Runs as the host takes each message, before the page hears that it did. */
  onSend: ((connection: Connection, message: { type: string; data: unknown }) => void) | null;
  say(connection: Connection, message: unknown): void;
  close(connection: Connection, code: number, reason?: string): void;
}

function installRelay(): Relay {
  const fake = installFakeHost();
  let nextId = 0;
  const relay: Relay = {
    fake,
    connections: [],
    autoAccept: true,
    failSends: null,
    buffer: null,
    onSend: null,
    say: (connection, message) =>
      fake.push(connection.args.onMessage.__cvnChannel, { type: "Text", data: typeof message === "string" ? message : JSON.stringify(message) }),
    close: (connection, code, reason = "") => fake.push(connection.args.onMessage.__cvnChannel, { type: "Close", data: { code, reason } }),
  };
  fake.handle(
    "plugin:websocket|connect",
    (args) =>
      new Promise((resolve, reject) => {
        const connection: Connection = {
          args,
          id: ++nextId,
          sent: [],
          accept: () => resolve(connection.id),
          refuse: (text) => reject(text),
        };
        relay.connections.push(connection);
        if (relay.autoAccept) connection.accept();
      }),
  );
  fake.handle("plugin:websocket|send", (args: { id: number; message: { type: string; data: unknown } }) => {
    const connection = relay.connections.find((entry) => entry.id === args.id);
    if (!connection) throw "unknown connection";
    if (relay.failSends) throw relay.failSends;
    const { buffer } = relay;
    if (buffer && args.message.type !== "Close") {
      const size = args.message.type === "Binary" ? (args.message.data as number[]).length : String(args.message.data).length;
      if (buffer.used + size > buffer.limit) {
        throw `the websocket's send buffer is full (${buffer.used} bytes waiting, at most ${buffer.limit})`;
      }
      buffer.used += size;
    }
    connection.sent.push(args.message);
    relay.onSend?.(connection, args.message);
    return null;
  });
  return relay;
}

function recorder() {
  const segments: TranscriptSegment[] = [];
  const errors: string[] = [];
  const states: string[] = [];
  const latencies: Array<[string, number]> = [];
  const captureFailures: string[] = [];
  const callbacks: TranscriberCallbacks = {
    onSegment: (segment) => segments.push(segment),
    onError: (text) => errors.push(text),
    onConnection: (state) => states.push(state),
    onLatency: (source, ms) => latencies.push([source, ms]),
    onCaptureFailure: (text) => captureFailures.push(text),
  };
  return { segments, errors, states, latencies, captureFailures, callbacks };
}

let relay: Relay;
let refreshes = 0;
const refresh = vi.fn(async () => token(++refreshes + 1));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(10_000);
  setUiLanguage("zh");
  relay = installRelay();
  refreshes = 0;
  refresh.mockClear();
});
afterEach(() => {
  relay.fake.uninstall();
  vi.useRealTimers();
});

const flush = () => vi.advanceTimersByTimeAsync(0);
const binaryFrames = (connection: Connection) =>
  connection.sent.filter((message) => message.type === "Binary").map((message) => message.data as number[]);
const firstSamples = (frame: number[]) => {
  const view = new DataView(Uint8Array.from(frame).buffer);
  return [view.getInt16(0, true), view.getInt16(2, true)];
};
/** What a connection was sent: each frame by its first microphone sample, each text as it is. */
const wire = (connection: Connection) =>
  connection.sent.map((message) => (message.type === "Binary" ? firstSamples(message.data as number[])[0] : message.data));

function make(record = recorder(), hotwords: string[] = [], language = "auto") {
  const transcriber = new DualChannelTranscriber(token(1), record.callbacks, refresh, hotwords, language, { origin: ORIGIN });
  return { transcriber, record };
}

describe("connecting", () => {
  it("opens the relay address with the host settings and the Origin header, then reports online", async () => {
    const { transcriber, record } = make(undefined, ["kafka"], "en");
    await transcriber.connect();
    const [connection] = relay.connections;
    const url = new URL(connection.args.url);
    expect([url.origin + url.pathname, url.searchParams.get("token"), url.searchParams.get("language")]).toEqual([
      "wss://asr-edge.corvane.com/v1/listen",
      "relay-1",
      "en",
    ]);
    expect(url.searchParams.getAll("keyterm")).toEqual(["kafka"]);
    expect(connection.args.config).toEqual({
      writeBufferSize: 0,
      maxWriteBufferSize: 512_000,
      maxMessageSize: 2_000_000,
      pingIntervalMs: 5_000,
      pongTimeoutMs: 15_000,
      headers: [["Origin", ORIGIN]],
    });
    expect(record.states).toEqual(["connecting", "online"]);
    expect(record.errors).toEqual([""]);
  });

  it("fails after 8 s with the time-out text and ends a handshake that completes later", async () => {
    relay.autoAccept = false;
    const { transcriber } = make();
    const outcome = transcriber.connect().catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(relay.connections).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("无法连接实时服务：连接实时服务超时");
    relay.connections[0].accept();
    await flush();
    expect(relay.connections[0].sent).toEqual([{ type: "Close", data: { code: 1000, reason: "Disconnected by client" } }]);
  });

  it("passes a refused handshake on with the host's text", async () => {
    relay.autoAccept = false;
    const { transcriber } = make();
    const outcome = transcriber.connect().catch((error: Error) => error.message);
    await flush();
    relay.connections[0].refuse("HTTP error: 401 Unauthorized");
    expect(await outcome).toBe("无法连接实时服务：HTTP error: 401 Unauthorized");
  });
});

describe("frames", () => {
  it("pairs halves by sequence number in either order, microphone first, 1,280 bytes each", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    transcriber.acceptAudioEvent(pcm(1, "system", -7));
    transcriber.acceptAudioEvent(pcm(1, "microphone", 5));
    transcriber.acceptAudioEvent(pcm(2, "microphone", 6));
    transcriber.acceptAudioEvent(pcm(2, "system", -8));
    await flush();
    const frames = binaryFrames(relay.connections[0]);
    expect(frames.map((frame) => frame.length)).toEqual([1_280, 1_280]);
    expect(frames.map(firstSamples)).toEqual([
      [5, -7],
      [6, -8],
    ]);
  });

  it("keeps 30 unpaired halves and the 500 newest frames while no socket is open", async () => {
    const { transcriber } = make();
    for (let seq = 1; seq <= 31; seq += 1) transcriber.acceptAudioEvent(pcm(seq, "microphone", seq));
    expect(transcriber.captureFrames.size).toBe(30);
    expect(transcriber.captureFrames.has(1)).toBe(false);
    for (let seq = 100; seq <= 600; seq += 1) {
      transcriber.acceptAudioEvent(pcm(seq, "microphone", seq));
      transcriber.acceptAudioEvent(pcm(seq, "system", -seq));
    }
    expect(transcriber.networkQueue).toHaveLength(500);
    await transcriber.connect();
    await flush();
    const sent = binaryFrames(relay.connections[0]).map((frame) => firstSamples(frame)[0]);
    expect(sent).toEqual(Array.from({ length: 500 }, (_, i) => 101 + i));
  });

  it.each([
    ["a seq that is not an integer", { seq: 1.5 }],
    ["a seq that is a string", { seq: "3" }],
    ["an unknown source", { source: "speaker" }],
    ["bad base64", { samplesBase64: "%%%" }],
    ["319 samples", { samplesBase64: samplesBase64(1, 319) }],
  ])("drops a pcm message with %s and keeps going", async (_case, change) => {
    const { transcriber } = make();
    await transcriber.connect();
    transcriber.acceptAudioEvent({ ...pcm(1, "microphone", 1), ...change } as AudioEvent);
    transcriber.acceptAudioEvent(pcm(1, "system", 2));
    expect(transcriber.captureFrames.size).toBe(1);
    transcriber.acceptAudioEvent(pcm(1, "microphone", 3));
    await flush();
    expect(binaryFrames(relay.connections[0]).map(firstSamples)).toEqual([[3, 2]]);
  });

  it("reports a capture failure and keeps pairing what still arrives", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    transcriber.acceptAudioEvent({ kind: "failure", category: "systemAudio", message: "loopback lost" });
    transcriber.acceptAudioEvent(pcm(1, "microphone"));
    transcriber.acceptAudioEvent(pcm(1, "system"));
    await flush();
    expect(record.captureFailures).toEqual(["systemAudio: loopback lost"]);
    expect(binaryFrames(relay.connections[0])).toHaveLength(1);
  });
});

describe("relay results", () => {
  it("turns partials and finals into segments of one utterance, then a new one", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    relay.say(connection, { type: "Results", channel_index: 1, text: "   ", is_final: false });
    relay.say(connection, { type: "Results", channel_index: 1, text: " Tell me ", is_final: false });
    vi.advanceTimersByTime(300);
    relay.say(connection, { type: "Results", channel_index: 1, text: "Tell me more", speech_final: true });
    relay.say(connection, { type: "Results", channel_index: 1, text: "Next", is_final: true });
    relay.say(connection, { type: "Results", channel_index: 0, text: "Sure", is_final: "true" });
    relay.say(connection, { type: "Results", channel_index: "0", text: "ignored" });
    relay.say(connection, { type: "Results", channel_index: 2, text: "ignored" });
    relay.say(connection, { type: "Results", channel_index: 0, text: 12, is_final: true });
    relay.say(connection, "not json");
    relay.fake.push(connection.args.onMessage.__cvnChannel, { type: "Binary", data: [1, 2] });
    const [partial, final, next, candidate] = record.segments;
    expect(record.segments).toHaveLength(4);
    expect(partial).toMatchObject({ source: "system", text: "Tell me", committed: false, startedAt: 10_000 });
    expect(final).toMatchObject({ id: partial.id, source: "system", text: "Tell me more", committed: true, startedAt: 10_000 });
    expect(next.id).not.toBe(partial.id);
    expect(next.startedAt).toBe(10_300);
    // "is_final" as a string is not final.
    expect(candidate).toMatchObject({ source: "microphone", text: "Sure", committed: false });
  });

  it("shows relay errors and keeps the connection; a created transcript flushes the queue", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    relay.say(connection, { type: "error", error: { message: "quota exceeded" } });
    relay.say(connection, { type: "stream_error" });
    relay.say(connection, { type: "transcript.created" });
    expect(record.errors).toEqual(["", "quota exceeded", "实时服务暂时不可用"]);
    expect(transcriber.socket?.isOpen).toBe(true);
  });

  it("reports the first-transcript latency once per source", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    const loud = Array.from({ length: 320 }, (_, i) => (i === 10 ? -320 : 0));
    transcriber.acceptAudioEvent(pcm(1, "microphone", 0, 9_000));
    transcriber.acceptAudioEvent(pcm(2, "microphone", loud, 10_000));
    vi.setSystemTime(10_900);
    relay.say(connection, { channel_index: 0, text: "hello", is_final: true });
    transcriber.acceptAudioEvent(pcm(3, "microphone", loud, 12_000));
    relay.say(connection, { channel_index: 0, text: "again", is_final: true });
    relay.say(connection, { channel_index: 1, text: "no speech seen", is_final: true });
    expect(record.latencies).toEqual([["microphone", 900]]);
  });
});

describe("reconnection", () => {
  it("after 1011 reconnects at 500 ms with a fresh token, then backs off 1 s and 2 s without a new text", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    relay.close(relay.connections[0], 1011);
    expect(record.errors.at(-1)).toBe("实时服务连接异常关闭（代码 1011）");
    expect(record.states.at(-1)).toBe("reconnecting");
    relay.autoAccept = false;
    // Frames recorded during the outage wait in the queue.
    transcriber.acceptAudioEvent(pcm(1, "microphone", 1));
    transcriber.acceptAudioEvent(pcm(1, "system", 1));
    await vi.advanceTimersByTimeAsync(499);
    expect(relay.connections).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(relay.connections).toHaveLength(2);
    expect(new URL(relay.connections[1].args.url).searchParams.get("token")).toBe("relay-2");
    relay.connections[1].refuse("HTTP error: 503");
    await vi.advanceTimersByTimeAsync(999);
    expect(relay.connections).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    relay.connections[2].refuse("HTTP error: 503");
    await vi.advanceTimersByTimeAsync(1_999);
    expect(relay.connections).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(relay.connections).toHaveLength(4);
    relay.connections[3].accept();
    await flush();
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(record.errors).toEqual(["", "实时服务连接异常关闭（代码 1011）", ""]);
    expect(record.states.slice(-2)).toEqual(["reconnecting", "online"]);
    expect(binaryFrames(relay.connections[3])).toHaveLength(1);
    // Up 10 s, the connection counts as good: the next outage starts again at 500 ms, and a
    // close reason is shown as it is.
    await vi.advanceTimersByTimeAsync(10_000);
    relay.autoAccept = true;
    relay.close(relay.connections[3], 1009, "message too big");
    expect(record.errors.at(-1)).toBe("message too big");
    await vi.advanceTimersByTimeAsync(500);
    expect(relay.connections).toHaveLength(5);
  });

  it("doubles the reconnect delay up to 10 s and keeps that pace for every later attempt", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    relay.autoAccept = false;
    relay.close(relay.connections[0], 1006);
    const delays = [500, 1_000, 2_000, 4_000, 8_000, 10_000, 10_000, 10_000];
    for (const [attempt, delay] of delays.entries()) {
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(relay.connections, `attempt ${attempt + 1} not before ${delay} ms`).toHaveLength(attempt + 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(relay.connections, `attempt ${attempt + 1} after ${delay} ms`).toHaveLength(attempt + 2);
      relay.connections[attempt + 1].refuse("HTTP error: 503");
      await flush();
    }
  });

  // Attempts at 500, 1,500, 3,500, 7,500, 15,500, 25,500, 35,500 ms after the loss. The
  // stop ends the outage, and its text with it; the refused sign-in's text stays.
  it.each([
    ["that no later attempt can mend ends the reconnecting and shows its text", new RefreshRefused("登录状态已过期，请重新连接账号。"), 1, "登录状态已过期，请重新连接账号。", "登录状态已过期，请重新连接账号。"],
    ["of any other kind is tried again, at the growing delays", new Error("服务暂时不可用 (503)"), 7, "实时服务连接异常关闭（代码 1006）", ""],
  ])("a token refresh failure %s", async (_case, failure, attempts, error, afterStop) => {
    const failing = vi.fn(() => Promise.reject(failure));
    const record = recorder();
    const transcriber = new DualChannelTranscriber(token(1), record.callbacks, failing, [], "auto", { origin: ORIGIN });
    await transcriber.connect();
    relay.close(relay.connections[0], 1006);
    await vi.advanceTimersByTimeAsync(36_000);
    expect(failing).toHaveBeenCalledTimes(attempts);
    expect([relay.connections.length, record.states.at(-1), record.errors.at(-1)]).toEqual([1, "reconnecting", error]);
    // The transcript so far and the recording stay; the stop ends it as ever.
    await transcriber.stop();
    expect([failing.mock.calls.length, record.errors.at(-1)]).toEqual([attempts, afterStop]);
  });

  it("a failed send abandons the socket once and reconnects; the unsent frames go first on the new one", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    relay.failSends = "websocket connection 1 is closed";
    transcriber.acceptAudioEvent(pcm(1, "microphone", 1));
    transcriber.acceptAudioEvent(pcm(1, "system", 1));
    transcriber.acceptAudioEvent(pcm(2, "microphone", 2));
    transcriber.acceptAudioEvent(pcm(2, "system", 2));
    await flush();
    expect(record.errors).toEqual(["", "实时服务发送失败：websocket connection 1 is closed"]);
    relay.failSends = null;
    transcriber.acceptAudioEvent(pcm(3, "microphone", 3));
    transcriber.acceptAudioEvent(pcm(3, "system", 3));
    await vi.advanceTimersByTimeAsync(500);
    expect(binaryFrames(relay.connections[1]).map(firstSamples)).toEqual([
      [1, 1],
      [2, 2],
      [3, 3],
    ]);
    // The abandoned socket was closed by us; its late events start nothing.
    const sends = relay.fake.callsOf("plugin:websocket|send").map((call) => call.args as { id: number; message: unknown });
    expect(sends.filter((send) => send.id === 1).at(-1)?.message).toEqual({
      type: "Close",
      data: { code: 1000, reason: "Disconnected by client" },
    });
    relay.close(relay.connections[0], 1006);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(relay.connections).toHaveLength(2);
  });

  it("a full host buffer holds the backlog: the socket stays, and every frame goes once, in order, as room comes", async () => {
    const { transcriber, record } = make();
    // 500 queued frames are 640,000 bytes, more than the host's 512,000-byte buffer.
    for (let seq = 1; seq <= 500; seq += 1) {
      transcriber.acceptAudioEvent(pcm(seq, "microphone", seq));
      transcriber.acceptAudioEvent(pcm(seq, "system", -seq));
    }
    relay.buffer = { used: 0, limit: 512_000 };
    await transcriber.connect();
    await flush();
    const [connection] = relay.connections;
    const sentSeqs = () => binaryFrames(connection).map((frame) => firstSamples(frame)[0]);
    expect(sentSeqs()).toHaveLength(400);
    // Live frames wait behind the backlog while the buffer stays full.
    transcriber.acceptAudioEvent(pcm(501, "microphone", 501));
    transcriber.acceptAudioEvent(pcm(501, "system", -501));
    await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS * 3);
    expect(sentSeqs()).toHaveLength(400);
    // The uplink drains.
    relay.buffer.used = 0;
    await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS);
    expect(sentSeqs()).toEqual(Array.from({ length: 501 }, (_, i) => i + 1));
    expect([transcriber.socket?.isOpen, relay.connections.length, record.errors]).toEqual([true, 1, [""]]);
  });

  it("at stop, audio.done waits for room behind the last queued frame, and audioDoneSent settles only once it is sent", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    relay.buffer = { used: 511_000, limit: 512_000 };
    transcriber.acceptAudioEvent(pcm(1, "microphone", 1));
    transcriber.acceptAudioEvent(pcm(1, "system", 1));
    transcriber.acceptAudioEvent(pcm(2, "microphone", 2));
    transcriber.acceptAudioEvent(pcm(2, "system", 2));
    await flush();
    expect(binaryFrames(connection)).toHaveLength(0);
    let doneSent = false;
    const stopping = transcriber.stop();
    void transcriber.audioDoneSent().then(() => {
      doneSent = true;
    });
    await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS * 2);
    expect(doneSent).toBe(false);
    relay.buffer.used = 0;
    await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS);
    expect(doneSent).toBe(true);
    expect(wire(connection)).toEqual([1, 2, '{"type":"audio.done"}']);
    relay.close(connection, 1000);
    await stopping;
  });

  it("a relay that closes right after accepting counts as a failed attempt", async () => {
    const { transcriber } = make();
    relay.fake.handle("plugin:websocket|connect", (args: Connection["args"]) => {
      relay.fake.push(args.onMessage.__cvnChannel, { type: "Close", data: { code: 4001, reason: "" } });
      relay.connections.push({ args, id: 99, sent: [], accept: () => {}, refuse: () => {} });
      return 99;
    });
    await expect(transcriber.connect()).rejects.toThrow("实时服务连接异常关闭（代码 1006）");
  });
});

describe("relay faults", () => {
  const QUESTION = "Can you tell me about a time when you";
  const pair = (transcriber: DualChannelTranscriber, seq: number) => {
    transcriber.acceptAudioEvent(pcm(seq, "microphone", seq));
    transcriber.acceptAudioEvent(pcm(seq, "system", -seq));
  };
  const feed = (transcriber: DualChannelTranscriber, ...seqs: number[]) => seqs.forEach((seq) => pair(transcriber, seq));
  const FULL = () => ({ used: 511_000, limit: 512_000 });

  interface Fault {
    fault: string;
    /** Plays the fault out on the first connection while frames 3 to 5 come in. */
    act(transcriber: DualChannelTranscriber, first: Connection): Promise<void>;
    /** Frames (by sequence number) each connection took, frame 6 coming after the fault. */
    frames: number[][];
    /** The interviewer's words in progress became a final of their own. */
    kept: boolean;
    error: string;
  }

  it.each<Fault>([
    {
      fault: "stops reading for good: the host cuts it off, and the frames it took without a pong and those still queued go first on the next one",
      act: async (transcriber, first) => {
        relay.buffer = FULL();
        feed(transcriber, 3, 4, 5);
        await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS * 3);
        relay.close(first, 1006, "pong timeout");
        relay.buffer = null;
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [[1, 2], [1, 2, 3, 4, 5, 6]],
      kept: true,
      error: "实时服务连接中断，正在自动重连。",
    },
    {
      fault: "reads again before the limit: the same connection takes everything, in order",
      act: async (transcriber) => {
        relay.buffer = FULL();
        feed(transcriber, 3, 4, 5);
        await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS * 3);
        relay.buffer = null;
        await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS);
      },
      frames: [[1, 2, 3, 4, 5, 6]],
      kept: false,
      error: "",
    },
    {
      fault: "loses the socket mid-utterance",
      act: async (transcriber, first) => {
        relay.close(first, 1006);
        feed(transcriber, 3, 4, 5);
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [[1, 2], [1, 2, 3, 4, 5, 6]],
      kept: true,
      error: "实时服务连接异常关闭（代码 1006）",
    },
    {
      fault: "closes after audio.done without a final",
      act: async (transcriber, first) => {
        const stopping = transcriber.stop();
        feed(transcriber, 3, 4, 5);
        await flush();
        relay.close(first, 1000);
        await stopping;
      },
      frames: [[1, 2]],
      kept: true,
      error: "",
    },
    {
      fault: "stays silent through the closing window",
      act: async (transcriber) => {
        const stopping = transcriber.stop();
        await vi.advanceTimersByTimeAsync(2_000);
        await stopping;
      },
      frames: [[1, 2]],
      kept: true,
      error: "",
    },
  ])("a relay that $fault", async ({ act, frames, kept, error }) => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [first] = relay.connections;
    feed(transcriber, 1, 2);
    await flush();
    relay.say(first, { type: "Results", channel_index: 1, text: QUESTION, is_final: false });
    const [partial] = record.segments;
    await act(transcriber, first);
    feed(transcriber, 6);
    await flush();

    expect(relay.connections.map((connection) => binaryFrames(connection).map((frame) => firstSamples(frame)[0]))).toEqual(frames);
    expect(record.errors.filter(Boolean).at(-1) ?? "").toBe(error);
    const committed = record.segments.filter((segment) => segment.committed);
    expect(committed).toEqual(kept ? [{ ...partial, committed: true }] : []);
    if (transcriber.stopped) return;
    expect(record.states.at(-1)).toBe("online");
    relay.say(relay.connections.at(-1) as Connection, { type: "Results", channel_index: 1, text: "disagreed with your manager" });
    const next = record.segments.at(-1) as TranscriptSegment;
    expect(next.id === partial.id).toBe(!kept);
  });

  it("a relay that closes right after each accept is retried at 500, 1,000, 2,000 ... ms until a connection stays up 10 s or delivers a result", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const closeSoon = async () => {
      await vi.advanceTimersByTimeAsync(100);
      relay.close(relay.connections.at(-1) as Connection, 4003, "credits exhausted");
    };
    const nextAfter = async (delay: number) => {
      const before = relay.connections.length;
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(relay.connections, `not before ${delay} ms`).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(relay.connections, `after ${delay} ms`).toHaveLength(before + 1);
    };
    for (const delay of [500, 1_000, 2_000, 4_000, 8_000, 10_000, 10_000]) {
      await closeSoon();
      await nextAfter(delay);
    }
    // One outage, one text; each short-lived connection still reported itself online.
    expect(record.errors.filter(Boolean)).toEqual(["credits exhausted"]);
    expect(record.states.filter((state) => state === "online")).toHaveLength(8);
    expect(refresh).toHaveBeenCalledTimes(7);

    // Up 10 s: good.
    await vi.advanceTimersByTimeAsync(10_000);
    relay.close(relay.connections.at(-1) as Connection, 4003, "credits exhausted");
    await nextAfter(500);
    await closeSoon();
    await nextAfter(1_000);
    // A result: good as well.
    relay.say(relay.connections.at(-1) as Connection, { type: "Results", channel_index: 0, text: "hello", is_final: true });
    await closeSoon();
    await nextAfter(500);
  });

  it.each([
    ["no result", [], 2_000],
    ["results 1.5 s apart, then quiet", [1_500, 3_000], 5_000],
    ["a result every 1.5 s", [1_500, 3_000, 4_500, 6_000, 7_500, 9_000], 10_000],
  ])("after audio.done with %s the relay gets 2 s from its last message, at most 10 s", async (_case, resultsAt, closesAt) => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    let ended = false;
    void transcriber.stop().then(() => {
      ended = true;
    });
    await flush();
    const doneAt = Date.now();
    const closed = () => connection.sent.some((message) => message.type === "Close");
    for (const at of resultsAt) {
      await vi.advanceTimersByTimeAsync(doneAt + at - Date.now());
      expect(closed(), `still open at ${at} ms`).toBe(false);
      relay.say(connection, { type: "Results", channel_index: 1, text: `final ${at}`, is_final: true });
    }
    await vi.advanceTimersByTimeAsync(doneAt + closesAt - 1 - Date.now());
    expect(closed()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect([closed(), ended]).toEqual([true, true]);
    expect(record.segments.map((segment) => segment.text)).toEqual(resultsAt.map((at) => `final ${at}`));
  });
});

// The host pings with the count of the page's messages it has written to the socket; the
// relay's pong echoes it.
const written = (connection: Connection) => connection.sent.filter((message) => message.type !== "Close").length;
const pong = (connection: Connection, payload: number | string = written(connection)) =>
  relay.fake.push(connection.args.onMessage.__cvnChannel, { type: "Pong", data: Array.from(new TextEncoder().encode(String(payload))) });
const closedByUs = (connection: Connection) => connection.sent.some((message) => message.type === "Close");

describe("frames a lost connection had taken", () => {
  const feed = (transcriber: DualChannelTranscriber, from: number, to: number) => {
    for (let seq = from; seq <= to; seq += 1) {
      transcriber.acceptAudioEvent(pcm(seq, "microphone", seq));
      transcriber.acceptAudioEvent(pcm(seq, "system", -seq));
    }
  };
  const seqs = (connection: Connection) => binaryFrames(connection).map((frame) => firstSamples(frame)[0]);
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

  it.each<{ relay: string; act(transcriber: DualChannelTranscriber): Promise<void>; frames: number[][] }>([
    {
      relay: "stalls after answering the ping sent behind frame 3: frames 4 to 12 go first on the next connection, then the queue",
      act: async (transcriber) => {
        const [first] = relay.connections;
        feed(transcriber, 1, 3);
        await flush();
        const pinged = written(first);
        feed(transcriber, 4, 6);
        await flush();
        pong(first, pinged);
        feed(transcriber, 7, 12);
        await flush();
        relay.close(first, 1006, "pong timeout");
        feed(transcriber, 13, 14);
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 12), range(4, 15)],
    },
    {
      relay: "stalls again before the next connection's first pong: everything unanswered goes once more, in order",
      act: async (transcriber) => {
        feed(transcriber, 1, 3);
        await flush();
        pong(relay.connections[0]);
        feed(transcriber, 4, 6);
        await flush();
        relay.close(relay.connections[0], 1006, "pong timeout");
        await vi.advanceTimersByTimeAsync(500);
        feed(transcriber, 7, 8);
        await flush();
        relay.close(relay.connections[1], 1006, "pong timeout");
        await vi.advanceTimersByTimeAsync(1_000);
      },
      frames: [range(1, 6), range(4, 8), range(4, 8).concat(15)],
    },
    {
      relay: "drops the socket after a pong answered for everything: nothing goes again",
      act: async (transcriber) => {
        feed(transcriber, 1, 6);
        await flush();
        pong(relay.connections[0]);
        relay.close(relay.connections[0], 1006);
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 6), [15]],
    },
    {
      relay: "answers each ping before the page hears that the host took the frame: nothing goes again",
      act: async (transcriber) => {
        relay.onSend = (connection) => pong(connection);
        feed(transcriber, 1, 6);
        await flush();
        relay.onSend = null;
        relay.close(relay.connections[0], 1006, "pong timeout");
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 6), [15]],
    },
    {
      relay: "is lost while the host takes frame 4: frames 1 to 4 go again",
      act: async (transcriber) => {
        relay.onSend = (connection) => {
          if (written(connection) === 4) relay.close(connection, 1006, "pong timeout");
        };
        feed(transcriber, 1, 6);
        await flush();
        relay.onSend = null;
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 4), range(1, 6).concat(15)],
    },
    {
      relay: "sends pongs unasked, without a count: they vouch for nothing",
      act: async (transcriber) => {
        feed(transcriber, 1, 6);
        await flush();
        for (const payload of ["", "6x", "-1"]) pong(relay.connections[0], payload);
        relay.close(relay.connections[0], 1006, "pong timeout");
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 6), range(1, 6).concat(15)],
    },
    {
      relay: "closes cleanly after its results: nothing goes again",
      act: async (transcriber) => {
        feed(transcriber, 1, 6);
        await flush();
        relay.say(relay.connections[0], { type: "Results", channel_index: 0, text: "done", is_final: true });
        relay.close(relay.connections[0], 1000, "session ended");
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [range(1, 6), [15]],
    },
  ])("a relay that $relay", async ({ act, frames }) => {
    const { transcriber } = make();
    await transcriber.connect();
    await act(transcriber);
    feed(transcriber, 15, 15);
    await flush();
    expect(relay.connections.map(seqs)).toEqual(frames);
    expect(transcriber.socket?.isOpen).toBe(true);
  });

  it("keeps the newest 1,000 frames no pong answered for, ahead of the 500 newest queued during the outage", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    for (let from = 1; from <= 1_100; from += 100) {
      feed(transcriber, from, from + 99);
      await flush();
    }
    relay.autoAccept = false;
    relay.close(relay.connections[0], 1006, "pong timeout");
    await vi.advanceTimersByTimeAsync(500);
    feed(transcriber, 1_101, 1_700);
    relay.connections[1].accept();
    await flush();
    expect(seqs(relay.connections[1])).toEqual(range(101, 1_100).concat(range(1_201, 1_700)));
  });

  it("a stop after the loss sends what was to go again, then audio.done", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    feed(transcriber, 1, 3);
    await flush();
    relay.autoAccept = false;
    relay.close(relay.connections[0], 1006, "pong timeout");
    await vi.advanceTimersByTimeAsync(500);
    relay.buffer = { used: 511_000, limit: 512_000 };
    relay.connections[1].accept();
    await flush();
    const stopping = transcriber.stop();
    relay.buffer = null;
    await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS);
    const second = relay.connections[1];
    expect(wire(second)).toEqual([1, 2, 3, '{"type":"audio.done"}']);
    relay.close(second, 1000);
    await stopping;
  });

  // Frames 1 to 3 were taken without a pong, 4 and 5 came during the outage.
  it.each<{ when: string; act(): Promise<void>; frames: number[]; endsAt: number }>([
    {
      when: "during the reconnect delay: one last connection at once takes them, then audio.done, and its closing results",
      act: async () => {},
      frames: [1, 2, 3, 4, 5],
      endsAt: 2_000,
    },
    {
      when: "while the replacement's handshake runs: that connection is the last",
      act: async () => {
        relay.autoAccept = false;
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [1, 2, 3, 4, 5],
      endsAt: 2_000,
    },
    {
      when: "and no connection opens within the connect limit: they are dropped, and the stop ends then",
      act: async () => {
        refresh.mockImplementationOnce(() => new Promise((resolve) => setTimeout(() => resolve(token(7)), 9_000)));
      },
      frames: [],
      endsAt: 8_000,
    },
  ])("a stop while frames wait for the next connection $when", async ({ act, frames, endsAt }) => {
    const { transcriber, record } = make();
    await transcriber.connect();
    feed(transcriber, 1, 3);
    await flush();
    relay.close(relay.connections[0], 1006, "pong timeout");
    feed(transcriber, 4, 5);
    await act();
    let doneSent = false;
    let ended = false;
    const stopAt = Date.now();
    const stopping = transcriber.stop().then(() => {
      ended = true;
    });
    void transcriber.audioDoneSent().then(() => {
      doneSent = true;
    });
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    if (frames.length > 0) {
      const last = relay.connections[1];
      last.accept();
      await flush();
      expect(wire(last)).toEqual([...frames, '{"type":"audio.done"}']);
      expect(doneSent).toBe(true);
      relay.say(last, { type: "Results", channel_index: 1, text: "why this team", is_final: true });
      expect(record.segments.at(-1)).toMatchObject({ text: "why this team", committed: true });
    }
    await vi.advanceTimersByTimeAsync(stopAt + endsAt - 1 - Date.now());
    expect(ended).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect([ended, doneSent]).toEqual([true, true]);
    // A connection that comes later is ended at once; the stop reported nothing.
    await vi.advanceTimersByTimeAsync(1_000);
    const last = relay.connections[1];
    last.accept();
    await flush();
    expect(last.sent.at(-1)).toEqual({ type: "Close", data: { code: 1000, reason: "Disconnected by client" } });
    expect([relay.connections.length, record.states.at(-1)]).toEqual([2, "reconnecting"]);
    await stopping;
  });
});

describe("a relay that reads speech and answers nothing", () => {
  const NOT_ANSWERING = "实时转写没有返回结果，录音仍在继续，正在自动重试。";
  let seq = 0;
  beforeEach(() => {
    seq = 0;
  });

  type Level = { microphone: number; system: number };
  const pair = (transcriber: DualChannelTranscriber, level: Level) => {
    seq += 1;
    transcriber.acceptAudioEvent(pcm(seq, "microphone", level.microphone));
    transcriber.acceptAudioEvent(pcm(seq, "system", level.system));
  };
  // Plays `seconds` of sound, 5 s at a time; after each 5 s the relay answers the host's ping
  // (with `readUpTo`, one of long ago: it lags), and gives a result at `resultsAt` seconds.
  async function talk(transcriber: DualChannelTranscriber, seconds: number, level: Level, { resultsAt = [] as number[], readUpTo = undefined as number | undefined } = {}) {
    for (let at = 5; at <= seconds; at += 5) {
      for (let i = 0; i < 250; i += 1) pair(transcriber, level);
      await vi.advanceTimersByTimeAsync(5_000);
      const current = relay.connections.at(-1) as Connection;
      pong(current, readUpTo ?? written(current));
      if (resultsAt.includes(at)) relay.say(current, { type: "Results", channel_index: 1, text: "", is_final: false });
      await flush();
    }
  }
  const SPEECH = { microphone: 320, system: -320 };

  it("is replaced after 30 s of speech; when the next one is silent as well the user is told, and each further 30 s brings a new one", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    relay.say(relay.connections[0], { type: "Results", channel_index: 1, text: "Tell me about", is_final: false });
    await talk(transcriber, 25, SPEECH);
    expect(relay.connections).toHaveLength(1);
    await talk(transcriber, 5, SPEECH);
    // Treated as lost: the words so far kept, our own close, a new connection.
    expect(closedByUs(relay.connections[0])).toBe(true);
    expect(record.segments.at(-1)).toMatchObject({ text: "Tell me about", committed: true });
    expect(record.states.slice(-1)).toEqual(["reconnecting"]);
    expect(record.errors.at(-1)).toBe("实时服务连接中断，正在自动重连。");
    await vi.advanceTimersByTimeAsync(500);
    expect(relay.connections).toHaveLength(2);
    expect([record.states.at(-1), record.errors.at(-1)]).toEqual(["online", ""]);

    await talk(transcriber, 30, SPEECH);
    expect(closedByUs(relay.connections[1])).toBe(true);
    expect(record.errors.at(-1)).toBe(NOT_ANSWERING);
    await vi.advanceTimersByTimeAsync(500);
    expect(relay.connections).toHaveLength(3);
    // Online again, and the text stays: the recording goes on.
    expect([record.states.at(-1), record.errors.at(-1)]).toEqual(["online", NOT_ANSWERING]);
    await talk(transcriber, 25, SPEECH);
    expect(relay.connections).toHaveLength(3);
    await talk(transcriber, 5, SPEECH);
    await vi.advanceTimersByTimeAsync(500);
    expect(relay.connections).toHaveLength(4);
    expect(record.errors.at(-1)).toBe(NOT_ANSWERING);
    expect(transcriber.stopped).toBe(false);

    // A result: answering again, the text clears.
    relay.say(relay.connections[3], { type: "Results", channel_index: 0, text: "yes", is_final: true });
    expect(record.errors.at(-1)).toBe("");
    await talk(transcriber, 25, SPEECH);
    expect(relay.connections).toHaveLength(4);
  });

  it.each<[string, (transcriber: DualChannelTranscriber) => Promise<void>, string]>([
    [
      "that transcription is not answering",
      async (transcriber) => {
        for (const _connection of [1, 2]) {
          await talk(transcriber, 30, SPEECH);
          await vi.advanceTimersByTimeAsync(500);
        }
      },
      "",
    ],
    ["but not an error message of the relay", async () => relay.say(relay.connections[0], { type: "error", message: "quota low" }), "quota low"],
  ])("a stop clears the text %s", async (_case, act, left) => {
    const { transcriber, record } = make();
    await transcriber.connect();
    await act(transcriber);
    expect(record.errors.at(-1)).not.toBe("");
    const stopping = transcriber.stop();
    await vi.advanceTimersByTimeAsync(2_000);
    await stopping;
    expect(record.errors.at(-1)).toBe(left);
  });

  it.each([
    ["speech on the system channel alone counts", { microphone: 0, system: 320 }, [], 2],
    ["speech on the microphone alone counts", { microphone: -320, system: 0 }, [], 2],
    ["quiet audio just under the threshold never counts", { microphone: 319, system: -319 }, [], 1],
    ["silence never counts", { microphone: 0, system: 0 }, [], 1],
    ["an empty partial result starts the count again", SPEECH, [20], 1],
  ])("%s", async (_case, level, resultsAt, connections) => {
    const { transcriber } = make();
    await transcriber.connect();
    await talk(transcriber, 45, level, { resultsAt });
    await vi.advanceTimersByTimeAsync(500);
    expect(relay.connections).toHaveLength(connections);
  });

  it("speech the relay has not read does not count: one that lags answers old pings", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    await talk(transcriber, 10, SPEECH);
    const lagging = relay.connections[0];
    await talk(transcriber, 40, SPEECH, { readUpTo: written(lagging) });
    expect(closedByUs(lagging)).toBe(false);
    // It catches up: what it has read now is more than 30 s.
    pong(lagging);
    await flush();
    expect(closedByUs(lagging)).toBe(true);
  });

  it("speech that goes out at once is given 30 s to be answered", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    // 1,500 frames of speech that go out and are read at once: a backlog.
    for (let i = 1; i <= 1_500; i += 1) {
      pair(transcriber, SPEECH);
      if (i % 100 === 0) await flush();
    }
    await vi.advanceTimersByTimeAsync(5_000);
    expect(written(relay.connections[0])).toBe(1_500);
    pong(relay.connections[0]);
    await vi.advanceTimersByTimeAsync(20_000);
    pong(relay.connections[0]);
    await flush();
    expect(closedByUs(relay.connections[0])).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    pong(relay.connections[0]);
    await flush();
    expect(closedByUs(relay.connections[0])).toBe(true);
  });
});

describe("stop", () => {
  it("sends audio.done behind the queued frames, takes the closing results, and closes when the relay does", async () => {
    const { transcriber, record } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    transcriber.acceptAudioEvent(pcm(1, "microphone"));
    transcriber.acceptAudioEvent(pcm(1, "system"));
    let ended = false;
    const stopping = transcriber.stop().then(() => {
      ended = true;
    });
    transcriber.acceptAudioEvent(pcm(2, "microphone"));
    transcriber.acceptAudioEvent(pcm(2, "system"));
    await flush();
    expect(connection.sent.map((message) => message.type)).toEqual(["Binary", "Text"]);
    expect(connection.sent[1].data).toBe('{"type":"audio.done"}');
    relay.say(connection, { channel_index: 1, text: "closing words", is_final: true });
    expect(record.segments.map((segment) => segment.text)).toEqual(["closing words"]);
    expect(ended).toBe(false);
    relay.close(connection, 1000);
    await stopping;
    relay.say(connection, { channel_index: 1, text: "too late", is_final: true });
    expect(record.segments).toHaveLength(1);
    // The relay closed; we do not close again, and never reconnect.
    expect(connection.sent).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(relay.connections).toHaveLength(1);
  });

  it("closes with 1000 itself when the relay stays open 2 s after audio.done", async () => {
    const { transcriber } = make();
    await transcriber.connect();
    const [connection] = relay.connections;
    const stopping = transcriber.stop();
    await vi.advanceTimersByTimeAsync(1_999);
    expect(connection.sent.map((message) => message.type)).toEqual(["Text"]);
    await vi.advanceTimersByTimeAsync(1);
    await stopping;
    expect(connection.sent.at(-1)).toEqual({ type: "Close", data: { code: 1000, reason: "Disconnected by client" } });
  });

  it("closes a connection that completes after the stop, and a pending reconnect never runs", async () => {
    relay.autoAccept = false;
    const { transcriber } = make();
    const connecting = transcriber.connect();
    await flush();
    await transcriber.stop();
    relay.connections[0].accept();
    await connecting;
    expect(relay.connections[0].sent).toEqual([{ type: "Close", data: { code: 1000, reason: "Disconnected by client" } }]);

    relay.autoAccept = true;
    const second = make();
    await second.transcriber.connect();
    relay.close(relay.connections[1], 1006);
    await second.transcriber.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(relay.connections).toHaveLength(2);
    expect(refresh).not.toHaveBeenCalled();
  });
});
