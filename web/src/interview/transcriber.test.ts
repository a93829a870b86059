// The relay client on the fake host's websocket service: the host's wire exactly as the page
// sends it, the relay's messages pushed on the connection's channel.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import type { AudioEvent } from "./nativeCapture";
import type { TranscriptionToken, TranscriptSegment } from "./records";
import { DualChannelTranscriber, SEND_RETRY_DELAY_MS, type TranscriberCallbacks } from "./transcriber";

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
    expect(connection.sent.map((message) => (message.type === "Binary" ? firstSamples(message.data as number[])[0] : message.data))).toEqual([
      1,
      2,
      '{"type":"audio.done"}',
    ]);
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
      fault: "stops reading for good: the host cuts it off, and the frames still queued go first on the next one",
      act: async (transcriber, first) => {
        relay.buffer = FULL();
        feed(transcriber, 3, 4, 5);
        await vi.advanceTimersByTimeAsync(SEND_RETRY_DELAY_MS * 3);
        relay.close(first, 1006, "pong timeout");
        relay.buffer = null;
        await vi.advanceTimersByTimeAsync(500);
      },
      frames: [[1, 2], [3, 4, 5, 6]],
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
      frames: [[1, 2], [3, 4, 5, 6]],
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
