// The link's life with the clock in the test's hands: a scripted peer connection and data
// channel stand in for WebRTC (tests/web/page-link.test.mjs runs the real one), and the
// signalling replies are answered here one by one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ENGLISH_TEXTS } from "../i18n/englishTexts";
import {
  ANSWER_TIMEOUT_MS,
  LINK_LIFETIME_MS,
  LINK_TEXTS,
  LinkController,
  MAX_TIMER_DELAY_MS,
  POLL_INTERVAL_MS,
  SNAPSHOT_INTERVAL_MS,
  type LinkInputs,
  type LinkState,
} from "./linkController";
import type { LinkSignal } from "./linkSignal";

class FakeChannel extends EventTarget {
  readyState: RTCDataChannelState = "connecting";
  bufferedAmount = 0;
  sent: string[] = [];
  failSends = false;
  constructor(readonly label: string, readonly options: RTCDataChannelInit | undefined) {
    super();
  }
  send(text: string) {
    if (this.failSends) throw new DOMException("send queue full", "OperationError");
    this.sent.push(text);
  }
  close() {
    this.readyState = "closed";
  }
  open() {
    this.readyState = "open";
    this.dispatchEvent(new Event("open"));
  }
  receive(data: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data }));
  }
}

class FakePeer extends EventTarget {
  connectionState: RTCPeerConnectionState = "new";
  channel: FakeChannel | null = null;
  remote: string[] = [];
  refuseAnswer = false;
  closed = false;
  createDataChannel(label: string, options?: RTCDataChannelInit) {
    this.channel = new FakeChannel(label, options);
    return this.channel as unknown as RTCDataChannel;
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit) {
    if (this.refuseAnswer) throw new DOMException("bad answer", "InvalidAccessError");
    this.remote.push(description.sdp ?? "");
  }
  close() {
    this.closed = true;
  }
  state(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.dispatchEvent(new Event("connectionstatechange"));
  }
}

interface Sent {
  signal: LinkSignal;
  token: string;
  reply: (value: unknown) => void;
  fail: (error: unknown) => void;
}

function harness({ offer = async () => "v=0 offer" }: { offer?: () => Promise<string> } = {}) {
  const sent: Sent[] = [];
  const peers: FakePeer[] = [];
  const states: LinkState[] = [];
  const commands: unknown[] = [];
  const inputs: LinkInputs = {
    answer: "",
    source: "live",
    segments: [],
    desktopState: null,
    onCommand: async (command) => {
      commands.push(command);
    },
  };
  const controller = new LinkController(
    {
      apiOrigin: "https://apps.example",
      language: () => "en",
      createPeer: () => {
        const peer = new FakePeer();
        peers.push(peer);
        return peer as unknown as RTCPeerConnection;
      },
      createOffer: offer,
      postSignal: (signal, token) =>
        new Promise((resolve, reject) => {
          sent.push({ signal, token, reply: resolve, fail: reject });
        }),
    },
    () => inputs,
    (state) => states.push(state),
  );
  const last = () => states.at(-1)!;
  const pending = (action: string) => sent.filter((entry) => entry.signal.action === action);
  const answer = async (action: string, value: unknown) => {
    const entry = pending(action).at(-1)!;
    entry.reply(value);
    await vi.advanceTimersByTimeAsync(0);
  };
  /** Runs a link up to "waiting": prepare answered with an expiry `ahead` ms away, offer published. */
  const waiting = async (ahead = 300_000) => {
    controller.start();
    await vi.advanceTimersByTimeAsync(0);
    await answer("prepare", { expiresAt: new Date(Date.now() + ahead).toISOString() });
    await answer("publish", {});
  };
  const connected = async () => {
    await waiting();
    await answer("poll", { answer: "v=0 answer" });
    peers.at(-1)!.channel!.open();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { controller, sent, peers, states, commands, inputs, last, pending, answer, waiting, connected };
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 5, 1, 12) });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("starting a link", () => {
  it("needs a signed-in session and a WebRTC stack", () => {
    const { controller, last } = harness();
    controller.start();
    expect(last()).toMatchObject({ status: "failed", error: LINK_TEXTS.signIn });
    const broken = new LinkController(
      { apiOrigin: "", language: () => "en", createPeer: () => { throw new Error("This device does not support direct connections."); } },
      () => ({}) as LinkInputs,
      () => {},
    );
    broken.setAccessToken("tok");
    broken.start();
    expect(broken.state).toMatchObject({ status: "failed", error: LINK_TEXTS.unsupported });
  });

  it("makes the channel before the offer, shows the phone's address once prepared, and polls every 1.5 s", async () => {
    let channelAtOffer: FakeChannel | null = null;
    const h = harness({ offer: async () => ((channelAtOffer = h.peers[0].channel), "v=0 offer") });
    h.controller.setAccessToken("tok");
    h.controller.start();
    expect(h.last().status).toBe("creating");
    const [prepare] = h.sent;
    const { id, token } = prepare.signal as { id: string; token: string };
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(prepare.token).toBe("tok");
    await vi.advanceTimersByTimeAsync(0);
    expect(channelAtOffer).not.toBeNull();
    expect([channelAtOffer!.label, channelAtOffer!.options]).toEqual(["cvn-live-view", { ordered: true }]);
    expect(h.pending("publish"), "the offer waits for the prepare reply").toEqual([]);
    await h.answer("prepare", { expiresAt: "2026-06-01T12:05:00Z" });
    expect(h.last()).toMatchObject({ status: "creating", expiresAt: "2026-06-01T12:05:00Z", url: `https://apps.example/en/desktop/link#id=${id}&token=${token}` });
    expect(h.pending("publish").map((entry) => entry.signal)).toEqual([{ action: "publish", id, offer: "v=0 offer" }]);
    await h.answer("publish", { ok: true });
    expect(h.last().status).toBe("waiting");
    expect(h.pending("poll")).toHaveLength(1);
    await h.answer("poll", { answer: "" });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS - 1);
    expect(h.pending("poll")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pending("poll")).toHaveLength(2);
  });

  it("fails the link on any failure of prepare, offer or publish, and closes the record", async () => {
    for (const fault of ["prepare", "offer", "publish", "unparsable expiry"] as const) {
      const h = harness({ offer: fault === "offer" ? async () => Promise.reject(new Error("no offer")) : undefined });
      h.controller.setAccessToken("tok");
      h.controller.start();
      await vi.advanceTimersByTimeAsync(0);
      if (fault === "prepare") h.pending("prepare")[0].fail(new Error("Service unavailable (500)"));
      else await h.answer("prepare", { expiresAt: fault === "unparsable expiry" ? "tomorrow-ish" : "2026-06-01T12:05:00Z" });
      if (fault === "publish") h.pending("publish")[0].fail(new Error("network"));
      await vi.advanceTimersByTimeAsync(0);
      expect(h.last(), fault).toMatchObject({ status: "failed", error: LINK_TEXTS.createFailed, url: "" });
      expect(h.pending("close").map((entry) => entry.signal.action), fault).toEqual(["close"]);
      expect(h.peers[0].closed).toBe(true);
    }
  });

  it("closes a record whose prepare came back after the link was dropped", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    h.controller.start();
    h.controller.reset();
    expect(h.pending("close")).toHaveLength(1);
    await h.answer("prepare", { expiresAt: "2026-06-01T12:05:00Z" });
    expect(h.pending("close")).toHaveLength(2);
    expect(h.pending("publish")).toEqual([]);
    expect(h.last().status).toBe("idle");
  });
});

describe("the link's timers", () => {
  it("fails when the QR code expires, at once when it already has, and keeps a far expiry as the longest delay", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.waiting(10_000);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(h.last().status).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.expired });

    await h.waiting(-60_000);
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.expired });

    await h.waiting(MAX_TIMER_DELAY_MS * 10);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.last().status, "a delay past the timer range does not fire at once").toBe("waiting");
  });

  it("gives up after three failed polls in a row; a reply in between starts the count again", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.waiting();
    const failPoll = async () => {
      h.pending("poll").at(-1)!.fail(new Error("Service unavailable (502)"));
      await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    };
    await failPoll();
    await failPoll();
    await h.answer("poll", {});
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await failPoll();
    await failPoll();
    expect(h.last().status).toBe("waiting");
    // An answer the peer refuses is a reply (the count starts again) and one failure.
    h.peers[0].refuseAnswer = true;
    await h.answer("poll", { answer: "v=0 broken" });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(h.last().status).toBe("waiting");
    await failPoll();
    expect(h.last().status).toBe("waiting");
    // A reply that is not JSON fails its poll like a network failure.
    h.pending("poll").at(-1)!.fail(new SyntaxError("Unexpected token < in JSON"));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.pairing });
  });

  it("shows connecting only once the answer is set, then fails if the channel does not open within 30 s", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.waiting();
    let resolveRemote!: () => void;
    h.peers[0].setRemoteDescription = () => new Promise<void>((resolve) => (resolveRemote = resolve));
    await h.answer("poll", { answer: "v=0 answer" });
    expect(h.last().status).toBe("waiting");
    resolveRemote();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.last().status).toBe("connecting");
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 4);
    expect(h.pending("poll"), "polling ends with the answer").toHaveLength(1);
    h.peers[0].state("connected");
    expect(h.last().status, "the transport alone is not a connected link").toBe("connecting");
    // The channel has 30 s from the answer, not the QR code's remaining minutes.
    await vi.advanceTimersByTimeAsync(30_000 - POLL_INTERVAL_MS * 4 - 1);
    expect(h.last().status).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.timedOut });
  });

  it("ends an open link after four hours without a word", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.connected();
    expect(h.last()).toMatchObject({ status: "connected", url: "" });
    expect(h.pending("close"), "the signalling record is closed once the channel is open").toHaveLength(1);
    await vi.advanceTimersByTimeAsync(LINK_LIFETIME_MS - 1);
    expect(h.last().status).toBe("connected");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.last()).toMatchObject({ status: "idle", error: "" });
    expect(h.peers[0].closed).toBe(true);
  });
});

describe("an open link", () => {
  it("sends the snapshot at once and then only when it changed, holding back over 512,000 buffered bytes", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    h.inputs.answer = "first";
    await h.connected();
    const channel = h.peers[0].channel!;
    const revisions = () => channel.sent.map((text) => JSON.parse(text)).filter((m) => m.type === "snapshot-part").map((m) => m.revision);
    expect(revisions()).toEqual([1]);
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS * 5);
    expect(revisions()).toEqual([1]);
    channel.bufferedAmount = 512_001;
    h.inputs.answer = "second";
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS * 2);
    expect(revisions()).toEqual([1]);
    channel.bufferedAmount = 512_000;
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS);
    expect(revisions()).toEqual([1, 2]);
    channel.failSends = true;
    h.inputs.answer = "third";
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS);
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.sync });
  });

  it("shows connecting while the transport is away and connected when it is back", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.connected();
    h.peers[0].state("disconnected");
    expect(h.last().status).toBe("connecting");
    h.peers[0].state("connected");
    expect(h.last().status).toBe("connected");
    h.peers[0].state("failed");
    expect(h.last()).toMatchObject({ status: "failed", error: LINK_TEXTS.cannotConnect });
  });

  it("goes back to idle on the phone's disconnect or a closed channel, and fails on a channel error", async () => {
    for (const [event, status, error] of [
      ["disconnect", "idle", ""],
      ["close", "idle", ""],
      ["error", "failed", LINK_TEXTS.lost],
    ] as const) {
      const h = harness();
      h.controller.setAccessToken("tok");
      await h.connected();
      const channel = h.peers[0].channel!;
      if (event === "disconnect") channel.receive('{"type":"disconnect"}');
      else channel.dispatchEvent(new Event(event));
      expect(h.last(), event).toMatchObject({ status, error });
    }
  });

  it("keeps the link through a token renewal, sends later requests with the new token, and ends it on sign-out", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.waiting();
    h.controller.setAccessToken("tok-2");
    await h.answer("poll", {});
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(h.pending("poll").map((entry) => entry.token)).toEqual(["tok", "tok-2"]);
    expect(h.last().status).toBe("waiting");
    h.controller.setAccessToken("");
    expect(h.last().status).toBe("idle");
    expect(h.pending("close").map((entry) => entry.token)).toEqual(["tok-2"]);
  });

  it("gives each link its own command receiver and answers only while the link is current", async () => {
    const h = harness();
    h.controller.setAccessToken("tok");
    await h.connected();
    const receipts = (channel: FakeChannel) => channel.sent.map((text) => JSON.parse(text)).filter((m) => m.type === "command-receipt");
    const first = h.peers[0].channel!;
    first.receive(JSON.stringify({ type: "command", sequence: 1, command: { action: "concise", value: true } }));
    first.receive(JSON.stringify({ type: "command", sequence: 1, command: { action: "concise", value: true } }));
    await vi.advanceTimersByTimeAsync(0);
    first.receive(JSON.stringify({ type: "command", sequence: 2, command: { action: "transcript", value: true } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(receipts(first).map((r) => [r.sequence, r.status])).toEqual([[1, "dispatched"], [2, "dispatched"]]);
    expect(h.commands).toEqual([{ action: "concise", value: true }]);
    expect(h.last().syncTranscript).toBe(true);

    await h.connected();
    const second = h.peers[1].channel!;
    expect(h.last().syncTranscript).toBe(false);
    second.receive(JSON.stringify({ type: "command", sequence: 1, command: { action: "solve" } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(receipts(second).map((r) => [r.sequence, r.status])).toEqual([[1, "dispatched"]]);
  });
});

describe("link texts", () => {
  it("all have an English row", () => {
    expect(Object.values(LINK_TEXTS).filter((text) => !ENGLISH_TEXTS.has(text))).toEqual([]);
  });
});
