// The life of one phone link at a time, from the QR code to the open channel and back to
// idle, without React: `useDeviceLink` owns one controller and renders its state. Every
// handler first checks that its link is still the current one, so late replies, late timers
// and events of an old peer connection change nothing.
import { createCompleteOffer, createPeerConnection } from "./peer";
import {
  DATA_CHANNEL_LABEL,
  DISCONNECT_MESSAGE,
  PhoneCommandReceiver,
  buildLinkSnapshot,
  createLinkToken,
  phoneLinkUrl,
  readerScrollMessage,
  splitSnapshotText,
  type LinkSegment,
  type PhoneAction,
} from "./linkProtocol";
import { postLinkSignal, replyAnswer, replyExpiry, type LinkSignal } from "./linkSignal";

export type LinkStatus = "idle" | "creating" | "waiting" | "connecting" | "connected" | "failed";

export const POLL_INTERVAL_MS = 1500;
export const MAX_POLL_FAILURES = 3;
export const ANSWER_TIMEOUT_MS = 30_000;
export const LINK_LIFETIME_MS = 4 * 60 * 60 * 1000;
export const SNAPSHOT_INTERVAL_MS = 200;
export const MAX_BUFFERED_BYTES = 512_000;
/** The longest delay a browser timer keeps; longer ones would fire at once. */
export const MAX_TIMER_DELAY_MS = 2_147_483_647;

/** The link's failure texts, shown through the text table. */
export const LINK_TEXTS = {
  signIn: "请先登录再开启双端互联。",
  unsupported: "当前系统不支持双端直连，请更新系统后重试。",
  createFailed: "无法生成双端互联，请检查网络后重试。",
  expired: "二维码已过期，请重新生成。",
  pairing: "配对服务暂不可用，请重新生成。",
  timedOut: "连接超时，请让两台设备使用同一网络后重新生成。",
  cannotConnect: "无法建立直连，请让两台设备使用同一网络后重新生成。",
  lost: "连接已中断，请重新生成二维码。",
  sync: "同步中断，请重新连接。",
} as const;

export interface LinkState {
  status: LinkStatus;
  error: string;
  url: string;
  expiresAt: string;
  syncTranscript: boolean;
}

export const IDLE_LINK_STATE: LinkState = { status: "idle", error: "", url: "", expiresAt: "", syncTranscript: false };

/** What the desktop shows, read at every snapshot tick. */
export interface LinkInputs {
  answer: string;
  source: string;
  segments: readonly LinkSegment[];
  desktopState: unknown;
  onCommand: (command: PhoneAction) => Promise<void> | void;
}

export interface LinkDependencies {
  apiOrigin: string;
  language: () => string;
  createPeer?: () => RTCPeerConnection;
  createOffer?: (peer: RTCPeerConnection, signal: AbortSignal) => Promise<string>;
  postSignal?: (signal: LinkSignal, accessToken: string, abort?: AbortSignal) => Promise<unknown>;
  now?: () => number;
}

interface LinkRecord {
  id: string;
  linkToken: string;
  /** The latest access token: a renewal changes it, the link goes on. */
  accessToken: string;
  peer: RTCPeerConnection;
  channel: RTCDataChannel;
  abort: AbortController;
  timeout?: ReturnType<typeof setTimeout>;
  poll?: ReturnType<typeof setTimeout>;
  send?: ReturnType<typeof setInterval>;
  receiver: PhoneCommandReceiver;
  revision: number;
  lastSent: string;
  pollFailures: number;
  opened: boolean;
  signalClosed: boolean;
  tornDown: boolean;
}

const clampDelay = (ms: number) => Math.min(Math.max(0, ms), MAX_TIMER_DELAY_MS);

export class LinkController {
  #record: LinkRecord | null = null;
  #state: LinkState = IDLE_LINK_STATE;
  #accessToken = "";
  #scrolls = 0;
  readonly #deps: Required<LinkDependencies>;

  constructor(
    deps: LinkDependencies,
    readonly inputs: () => LinkInputs,
    readonly onState: (state: LinkState) => void,
  ) {
    this.#deps = {
      createPeer: createPeerConnection,
      createOffer: createCompleteOffer,
      postSignal: postLinkSignal,
      now: () => Date.now(),
      ...deps,
    };
  }

  get state(): LinkState {
    return this.#state;
  }

  #set(patch: Partial<LinkState>): void {
    this.#state = { ...this.#state, ...patch };
    this.onState(this.#state);
  }

  #live(record: LinkRecord): boolean {
    return this.#record === record && !record.tornDown;
  }

  /** Follows the session's token; only signing out (an empty token) ends a link. */
  setAccessToken(token: string): void {
    this.#accessToken = token;
    if (token && this.#record) this.#record.accessToken = token;
    if (!token && this.#record) this.reset();
  }

  setSyncTranscript(on: boolean): void {
    if (this.#state.syncTranscript !== on) this.#set({ syncTranscript: on });
  }

  /** Ends the link, if any, and returns to idle. */
  reset(): void {
    if (this.#record) this.#tearDown(this.#record);
    this.#set(IDLE_LINK_STATE);
  }

  /** Ends the link without a word, for a page that goes away. */
  dispose(): void {
    if (this.#record) this.#tearDown(this.#record);
  }

  start(): void {
    this.reset();
    const accessToken = this.#accessToken;
    if (!accessToken) {
      this.#set({ status: "failed", error: LINK_TEXTS.signIn });
      return;
    }
    this.#set({ status: "creating" });
    let peer: RTCPeerConnection;
    let channel: RTCDataChannel;
    try {
      peer = this.#deps.createPeer();
    } catch {
      this.#set({ status: "failed", error: LINK_TEXTS.unsupported });
      return;
    }
    try {
      // Made before the offer, so that the offer carries the channel.
      channel = peer.createDataChannel(DATA_CHANNEL_LABEL, { ordered: true });
    } catch {
      peer.close();
      this.#set({ status: "failed", error: LINK_TEXTS.unsupported });
      return;
    }
    const record: LinkRecord = {
      id: crypto.randomUUID(),
      linkToken: createLinkToken(),
      accessToken,
      peer,
      channel,
      abort: new AbortController(),
      receiver: new PhoneCommandReceiver(),
      revision: 0,
      lastSent: "",
      pollFailures: 0,
      opened: false,
      signalClosed: false,
      tornDown: false,
    };
    this.#record = record;
    this.#wire(record);
    void this.#establish(record);
  }

  /** Forwards a reader scroll (1 down, -1 up) to an open link. */
  readerScroll(direction: unknown): void {
    if (direction !== 1 && direction !== -1) return;
    const record = this.#record;
    if (!record || !this.#live(record) || record.channel.readyState !== "open") return;
    this.#scrolls += 1;
    try {
      record.channel.send(readerScrollMessage(direction, this.#scrolls));
    } catch {
      // A lost scroll matters less than the link; the snapshot tick notices a dead channel.
    }
  }

  #signal(record: LinkRecord, signal: LinkSignal): Promise<unknown> {
    return this.#deps.postSignal(signal, record.accessToken, record.abort.signal);
  }

  #closeSignal(record: LinkRecord): void {
    record.signalClosed = true;
    this.#deps.postSignal({ action: "close", id: record.id }, record.accessToken).catch(() => {});
  }

  #timer(record: LinkRecord, kind: "timeout" | "poll", ms: number, fire: () => void): void {
    clearTimeout(record[kind]);
    record[kind] = setTimeout(() => {
      if (this.#live(record)) fire();
    }, clampDelay(ms));
  }

  #fail(record: LinkRecord, error: string): void {
    if (!this.#live(record)) return;
    this.#tearDown(record);
    this.#set({ status: "failed", error, url: "" });
  }

  #resetFrom(record: LinkRecord): void {
    if (this.#live(record)) this.reset();
  }

  #tearDown(record: LinkRecord): void {
    if (this.#record === record) this.#record = null;
    if (record.tornDown) return;
    record.tornDown = true;
    record.abort.abort();
    clearTimeout(record.timeout);
    clearTimeout(record.poll);
    clearInterval(record.send);
    try {
      record.channel.close();
    } catch {
      // Already closed.
    }
    try {
      record.peer.close();
    } catch {
      // Already closed.
    }
    if (!record.signalClosed) this.#closeSignal(record);
  }

  async #establish(record: LinkRecord): Promise<void> {
    const prepared = this.#signal(record, { action: "prepare", id: record.id, token: record.linkToken }).then((reply) => {
      if (!this.#live(record)) return;
      const expiry = replyExpiry(reply);
      if (!expiry) throw new Error("expiry does not parse");
      this.#set({
        expiresAt: expiry.text,
        url: phoneLinkUrl(this.#deps.apiOrigin, this.#deps.language(), record.id, record.linkToken),
      });
      this.#timer(record, "timeout", expiry.at - this.#deps.now(), () => this.#fail(record, LINK_TEXTS.expired));
    });
    try {
      const [, offer] = await Promise.all([prepared, this.#deps.createOffer(record.peer, record.abort.signal)]);
      if (!this.#live(record)) {
        // The record was made after the teardown's close: close it again.
        this.#closeSignal(record);
        return;
      }
      await this.#signal(record, { action: "publish", id: record.id, offer });
      if (!this.#live(record)) {
        this.#closeSignal(record);
        return;
      }
      this.#set({ status: "waiting" });
      void this.#poll(record);
    } catch {
      if (this.#live(record)) this.#fail(record, LINK_TEXTS.createFailed);
      else this.#closeSignal(record);
    }
  }

  async #poll(record: LinkRecord): Promise<void> {
    if (!this.#live(record) || record.opened) return;
    try {
      const answer = replyAnswer(await this.#signal(record, { action: "poll", id: record.id }));
      if (!this.#live(record) || record.opened) return;
      // Every reply of the service starts the count again, one with an answer the peer
      // refuses included: that refusal counts as one failure by itself.
      record.pollFailures = 0;
      if (answer) {
        await record.peer.setRemoteDescription({ type: "answer", sdp: answer });
        if (!this.#live(record) || record.opened) return;
        // Connecting once the answer is in place; polling ends here.
        this.#set({ status: "connecting" });
        this.#timer(record, "timeout", ANSWER_TIMEOUT_MS, () => this.#fail(record, LINK_TEXTS.timedOut));
        return;
      }
    } catch {
      if (!this.#live(record) || record.opened) return;
      record.pollFailures += 1;
      if (record.pollFailures >= MAX_POLL_FAILURES) {
        this.#fail(record, LINK_TEXTS.pairing);
        return;
      }
    }
    this.#timer(record, "poll", POLL_INTERVAL_MS, () => void this.#poll(record));
  }

  #wire(record: LinkRecord): void {
    const { peer, channel } = record;
    peer.addEventListener("connectionstatechange", () => {
      if (!this.#live(record)) return;
      const state = peer.connectionState;
      if (state === "failed") this.#fail(record, LINK_TEXTS.cannotConnect);
      else if (state === "disconnected" && record.opened) this.#set({ status: "connecting" });
      // Connected means the channel is open, not only the transport.
      else if (state === "connected" && record.opened && channel.readyState === "open") this.#set({ status: "connected" });
    });
    channel.addEventListener("open", () => {
      if (!this.#live(record)) return;
      record.opened = true;
      clearTimeout(record.timeout);
      clearTimeout(record.poll);
      this.#set({ status: "connected", url: "" });
      this.#closeSignal(record);
      this.#timer(record, "timeout", LINK_LIFETIME_MS, () => this.#resetFrom(record));
      this.#sendSnapshot(record);
      record.send = setInterval(() => this.#sendSnapshot(record), SNAPSHOT_INTERVAL_MS);
    });
    channel.addEventListener("message", (event: MessageEvent) => {
      if (!this.#live(record)) return;
      if (event.data === DISCONNECT_MESSAGE) {
        this.#resetFrom(record);
        return;
      }
      if (typeof event.data === "string") void this.#receive(record, event.data);
    });
    channel.addEventListener("close", () => this.#resetFrom(record));
    channel.addEventListener("error", () => this.#fail(record, LINK_TEXTS.lost));
  }

  async #receive(record: LinkRecord, text: string): Promise<void> {
    const receipt = await record.receiver.receive(
      text,
      (command) => {
        if (command.action === "transcript") return this.setSyncTranscript((command as { value: unknown }).value === true);
        return this.inputs().onCommand(command);
      },
      () => this.#live(record),
    );
    if (!receipt || !this.#live(record) || record.channel.readyState !== "open") return;
    try {
      record.channel.send(JSON.stringify(receipt));
    } catch {
      // The phone asks again; a lost receipt does not end the link.
    }
  }

  #sendSnapshot(record: LinkRecord): void {
    const { channel } = record;
    if (!this.#live(record) || channel.readyState !== "open" || channel.bufferedAmount > MAX_BUFFERED_BYTES) return;
    try {
      const { answer, source, segments, desktopState } = this.inputs();
      const text = JSON.stringify(buildLinkSnapshot({ answer, source, segments, desktopState, syncTranscript: this.#state.syncTranscript }));
      if (text === record.lastSent) return;
      const parts = splitSnapshotText(text, record.revision + 1);
      record.revision += 1;
      for (const part of parts) channel.send(part);
      record.lastSent = text;
    } catch {
      this.#fail(record, LINK_TEXTS.sync);
    }
  }
}
