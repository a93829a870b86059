// The client of the speech-recognition relay for one recording: capture frames paired by
// sequence number and sent as two-channel frames over the host's websocket service, kept
// while the relay is unreachable, reconnection with fresh credentials, and the relay's
// results turned into transcript segments of the two sources (channel 0 the microphone,
// channel 1 the system audio). A connection lost without a clean close hands the frames its
// relay had not vouched for (by a pong) to the next one, which a stop meanwhile still makes
// to take them; one whose relay reads speech and answers nothing is replaced. Touches the
// host only through platform/websocket.
import { localize } from "../i18n/uiLanguage";
import {
  HostWebSocket,
  SendBufferFull,
  isPongTimeout,
  pongWrittenCount,
  type WebSocketCloseData,
  type WebSocketConfig,
  type WebSocketMessage,
} from "../platform/websocket";
import type { AudioEvent } from "./nativeCapture";
import type { TranscriptionToken, TranscriptSegment } from "./records";
import { buildRelayUrl } from "./relayAddress";
import {
  FRAME_SAMPLES,
  decodePcm16,
  hasSpeechEnergy,
  interleaveStereo,
  parseRelayMessage,
  relayErrorText,
  segmentText,
  sendFailureText,
  stereoFrameHasSpeech,
  type TranscriptSource,
} from "./relayProtocol";
import { growingDelay, sleep } from "./waits";

export const RELAY_CONNECT_TIMEOUT_MS = 8_000;
export const MAX_UNPAIRED_FRAMES = 30;
export const MAX_QUEUED_FRAMES = 500;
export const MAX_RECONNECT_DELAY_MS = 10_000;
export const RECONNECT_BASE_DELAY_MS = 500;
export const SPEECH_THRESHOLD = 320;
export const SPEECH_GAP_MS = 700;
/**
 * After "audio.done", how long the relay may stay silent before the connection is closed: the
 * window starts again with every message it sends, so the finals of a backlog flushed at the
 * stop still arrive...
 */
export const CLOSING_RESULTS_MS = 2_000;
/** ...but it never stays open longer than this after "audio.done". */
export const CLOSING_RESULTS_CAP_MS = 10_000;
/** How often the host pings the relay. */
export const RELAY_PING_INTERVAL_MS = 5_000;
/**
 * A relay that answers no ping for this long has stopped reading (a Wi-Fi roam, a dropped
 * VPN, a hung relay): the host cuts the connection off and we reconnect.
 */
export const RELAY_PONG_TIMEOUT_MS = 15_000;
/**
 * A connection that stays up this long, or delivers a result, counts as good: only then do
 * the reconnect delays start again from the shortest.
 */
export const STABLE_CONNECTION_MS = 10_000;
/** How long a message that the host's full send buffer refused waits before it is offered again. */
export const SEND_RETRY_DELAY_MS = 40;
/**
 * The frames a connection has taken that no pong has vouched for are kept, at most this many,
 * to go first on the next connection when this one is lost: 20 s of audio, the pong deadline
 * that runs from the last answered ping's pong and a ping interval more for the time that ping
 * took to be answered.
 */
export const MAX_UNCONFIRMED_FRAMES = 1_000;
/**
 * A relay that has read this much speech on one connection (20 ms frames with a sample of at
 * least SPEECH_THRESHOLD: 30 s), with no result for at least SILENT_RELAY_MS, has a recogniser
 * that hangs behind a live socket: the connection is replaced.
 */
export const SILENT_RELAY_SPEECH_FRAMES = 1_500;
/** Not sooner after the connection opened or its last result: a backlog goes out faster than it is spoken. */
export const SILENT_RELAY_MS = 30_000;

export const AUDIO_DONE_MESSAGE = JSON.stringify({ type: "audio.done" });
export const CLIENT_CLOSE_CODE = 1000;
export const CLIENT_CLOSE_REASON = "Disconnected by client";

/** Settings of the host's websocket service for relay connections. */
export const RELAY_SOCKET_SETTINGS: WebSocketConfig = {
  writeBufferSize: 0,
  maxWriteBufferSize: 512_000,
  maxMessageSize: 2_000_000,
  pingIntervalMs: RELAY_PING_INTERVAL_MS,
  pongTimeoutMs: RELAY_PONG_TIMEOUT_MS,
};

export interface RelaySocketHandlers {
  onMessage(data: string | Uint8Array, socket: RelaySocket): void;
  /** The relay has read the first `count` messages of this socket (a pong of the host's ping). */
  onPong?(count: number, socket: RelaySocket): void;
  onError(failure: unknown, socket: RelaySocket): void;
  onClose(data: WebSocketCloseData | null, socket: RelaySocket): void;
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return "";
}

const closedError = () => new Error(localize("实时转写连接已关闭"));

/**
 * A failure of `refreshSession` that no later attempt can mend (the service no longer knows
 * the sign-in): reconnecting ends, and its text shows.
 */
export class RefreshRefused extends Error {
  constructor(message: string) {
    super(message);
    this.name = "RefreshRefused";
  }
}

/** One relay connection over the host's websocket service. */
export class RelaySocket {
  readonly socket: HostWebSocket;
  readonly handlers: RelaySocketHandlers;
  removeListener: (() => void) | null;
  private open = true;
  private closeRequested = false;
  private closedByPeer = false;
  sendFailed = false;
  private sendChain: Promise<void> = Promise.resolve();
  // Messages the host has taken on this socket: the index of the next one.
  private written = 0;

  private constructor(socket: HostWebSocket, handlers: RelaySocketHandlers) {
    this.socket = socket;
    this.handlers = handlers;
    this.removeListener = null;
    const remove = socket.addListener((message) => this.handleMessage(message));
    // Messages that came with the handshake are dispatched inside addListener; a Close among
    // them has ended the subscription already.
    if (this.open) this.removeListener = remove;
    else remove();
  }

  get isOpen(): boolean {
    return this.open;
  }

  static async connect(
    address: string,
    handlers: RelaySocketHandlers,
    headers: Record<string, string>,
    timeoutMs = RELAY_CONNECT_TIMEOUT_MS,
    settings: WebSocketConfig = RELAY_SOCKET_SETTINGS,
  ): Promise<RelaySocket> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let timedOut = false;
    const connecting = HostWebSocket.connect(address, { ...settings, headers });
    // A handshake that completes after the limit is ended at once.
    connecting.then(
      (late) => {
        if (timedOut) late.disconnect(CLIENT_CLOSE_CODE, CLIENT_CLOSE_REASON).catch(() => {});
      },
      () => {},
    );
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(new Error(localize("连接实时服务超时")));
      }, timeoutMs);
    });
    try {
      const socket = await Promise.race([connecting, timeout]);
      return new RelaySocket(socket, handlers);
    } catch (failure) {
      const text = failureText(failure);
      throw new Error(localize("无法连接实时服务{0}", text ? `：${text}` : ""));
    } finally {
      clearTimeout(timer);
    }
  }

  /**
   * Queues a message behind every earlier one and resolves with its index (the number of this
   * socket's messages the host took before it); after a failure every later send fails too.
   * A send that the host refuses for a full buffer (`SendBufferFull`) was not sent and is no
   * failure of the connection: later sends still go.
   */
  send(data: string | Uint8Array): Promise<number> {
    if (!this.open) return Promise.reject(closedError());
    const run = this.sendChain.then(async () => {
      if (!this.open) throw closedError();
      await this.socket.send(data);
      this.written += 1;
      return this.written - 1;
    });
    const chain = run.then(
      () => undefined,
      (failure: unknown) => {
        if (!(failure instanceof SendBufferFull)) throw failure;
      },
    );
    chain.catch(() => {}); // the failure is this send's own, handled below
    this.sendChain = chain;
    return run.catch((failure: unknown) => {
      if (!(failure instanceof SendBufferFull) && this.open && !this.sendFailed) {
        this.sendFailed = true;
        this.handlers.onError(failure, this);
      }
      throw failure;
    });
  }

  /** Ends the connection with 1000 (once); nothing is dispatched afterwards. */
  close(): Promise<void> {
    if (this.closeRequested) return Promise.resolve();
    this.closeRequested = true;
    this.open = false;
    this.unsubscribe();
    if (this.closedByPeer) return Promise.resolve();
    return this.socket.disconnect(CLIENT_CLOSE_CODE, CLIENT_CLOSE_REASON).catch(() => {});
  }

  handleMessage(message: WebSocketMessage): void {
    if (!this.open) return;
    switch (message.type) {
      case "Text":
        this.handlers.onMessage(message.data, this);
        break;
      case "Binary":
        this.handlers.onMessage(Uint8Array.from(message.data), this);
        break;
      case "Pong": {
        const count = pongWrittenCount(message);
        // The chain has at most one send in flight, whose pong may come before its answer.
        if (count !== null) this.handlers.onPong?.(Math.min(count, this.written + 1), this);
        break;
      }
      case "Close":
        this.open = false;
        this.closedByPeer = true;
        this.unsubscribe();
        this.handlers.onClose(message.data, this);
        break;
      default:
        break;
    }
  }

  private unsubscribe(): void {
    const remove = this.removeListener;
    this.removeListener = null;
    remove?.();
  }
}

interface HandedFrame {
  index: number;
  frame: Uint8Array;
  /** Speech frames handed on the connection up to and with this one. */
  speechThrough: number;
}

/**
 * What the current connection was handed and its relay has not vouched for yet, and how much
 * speech that relay has read without answering. A pong of n vouches for the socket's first n
 * messages: the relay has read them, they need not go again.
 */
class ConnectionLedger {
  private unconfirmed: HandedFrame[] = [];
  private vouched = 0;
  private speechHanded = 0;
  private speechRead = 0;
  private speechAtAnswer = 0;
  /** The connection is gone and its unconfirmed frames were taken. */
  released = false;
  answeredAt: number;

  constructor(now: number) {
    this.answeredAt = now;
  }

  /** Speech frames handed since the connection opened or gave its last result that the relay has read. */
  get unansweredSpeech(): number {
    return Math.max(0, this.speechRead - this.speechAtAnswer);
  }

  handed(index: number, frame: Uint8Array, speech: boolean): void {
    if (speech) this.speechHanded += 1;
    if (index < this.vouched) {
      // Its pong came before the host's answer to the send: read, as is everything before it.
      this.speechRead = this.speechHanded;
      return;
    }
    this.unconfirmed.push({ index, frame, speechThrough: this.speechHanded });
    if (this.unconfirmed.length > MAX_UNCONFIRMED_FRAMES) this.unconfirmed.shift();
  }

  vouch(count: number): void {
    if (count <= this.vouched) return;
    this.vouched = count;
    let read = 0;
    while (read < this.unconfirmed.length && this.unconfirmed[read].index < count) read += 1;
    // Counts through the newest frame vouched for, those beyond the bound included.
    if (read > 0) this.speechRead = this.unconfirmed[read - 1].speechThrough;
    this.unconfirmed.splice(0, read);
  }

  answered(now: number): void {
    this.speechAtAnswer = this.speechHanded;
    this.answeredAt = now;
  }

  /** The frames no pong vouched for, oldest first; nothing is kept afterwards. */
  release(): Uint8Array[] {
    this.released = true;
    const frames = this.unconfirmed.map((entry) => entry.frame);
    this.unconfirmed = [];
    return frames;
  }
}

export type ConnectionReport = "connecting" | "online" | "reconnecting";

export interface TranscriberCallbacks {
  onSegment(segment: TranscriptSegment): void;
  /** The relay's error text; an empty text clears it, as the stop does an outage's. */
  onError(text: string): void;
  onConnection(state: ConnectionReport): void;
  onLatency?(source: TranscriptSource, milliseconds: number): void;
  onAudioLevel?(source: TranscriptSource, rms: number | null, resampledRms: number | null, sentRms: number | null, sentFrames: number): void;
  /** A capture "failure" message's text; without it the text goes to `onError`. */
  onCaptureFailure?(text: string): void;
}

export interface TranscriberOptions {
  /** Origin header of the handshake; the page's own origin by default. */
  origin?: string;
  connectTimeoutMs?: number;
  closingResultsMs?: number;
  closingResultsCapMs?: number;
  pingIntervalMs?: number;
  pongTimeoutMs?: number;
  stableConnectionMs?: number;
}

type PerSource<T> = Partial<Record<TranscriptSource, T>>;

interface FramePair {
  microphone?: Int16Array;
  system?: Int16Array;
}

function pageOrigin(): string {
  return typeof window === "undefined" ? "" : window.location.origin;
}

export function newSegmentId(): string {
  const crypto = globalThis.crypto;
  if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const isSource = (value: unknown): value is TranscriptSource => value === "microphone" || value === "system";

/** The relay client of one recording. */
export class DualChannelTranscriber {
  session: TranscriptionToken;
  readonly callbacks: TranscriberCallbacks;
  readonly refreshSession: () => Promise<TranscriptionToken>;
  readonly hotwords: readonly string[];
  readonly recognitionLanguage: string;
  socket: RelaySocket | null = null;
  stopped = false;
  readonly captureFrames = new Map<number, FramePair>();
  networkQueue: Uint8Array[] = [];
  /**
   * Frames that a lost connection had taken without a pong vouching for them: they go first,
   * ahead of `networkQueue`, on the next connection (at most MAX_UNCONFIRMED_FRAMES).
   */
  resendQueue: Uint8Array[] = [];
  reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  reconnectAttempt = 0;
  private readonly partialIds: PerSource<string> = {};
  private readonly partialStartedAt: PerSource<number> = {};
  // The text of each source's utterance in progress: what is kept of it when its connection
  // ends before its final.
  private readonly partialTexts: PerSource<string> = {};
  private readonly speechCaptureStartedAt: PerSource<number> = {};
  private readonly lastSpeechEnergyAt: PerSource<number> = {};
  private readonly partialLatencyReported: PerSource<boolean> = {};
  private readonly origin: string;
  private readonly connectTimeoutMs: number;
  private readonly closingResultsMs: number;
  private readonly closingResultsCapMs: number;
  private readonly stableConnectionMs: number;
  private readonly socketSettings: WebSocketConfig;
  // Ends the current connection's probation: once it fires, the connection counted as good.
  private stableTimer: ReturnType<typeof setTimeout> | null = null;
  // The current connection's frames that its relay has not vouched for.
  private ledger: ConnectionLedger | null = null;
  // Connections in a row replaced for reading speech without a result; from the second on,
  // the user is told that transcription is not answering.
  private silentConnections = 0;
  // The socket that still takes the last frames and "audio.done" after a stop, and receives
  // the relay's closing results.
  private drainingSocket: RelaySocket | null = null;
  private endDrain: (() => void) | null = null;
  // Starts the closing window again (a message came after "audio.done").
  private extendDrain: (() => void) | null = null;
  private stopping: Promise<void> | null = null;
  private audioDone: Promise<void> = Promise.resolve();
  // The running send of the queue, while one runs.
  private flushing: Promise<void> | null = null;
  // The replacement connection being made (credentials, then the handshake), while one is.
  private dialing: Promise<RelaySocket> | null = null;
  // The text standing is the outage's (its reason, or that the relay is not answering).
  private outageShown = false;

  constructor(
    session: TranscriptionToken,
    callbacks: TranscriberCallbacks,
    refreshSession: () => Promise<TranscriptionToken>,
    hotwords: readonly string[] = [],
    recognitionLanguage = "auto",
    options: TranscriberOptions = {},
  ) {
    this.session = session;
    this.callbacks = callbacks;
    this.refreshSession = refreshSession;
    this.hotwords = hotwords;
    this.recognitionLanguage = recognitionLanguage;
    this.origin = options.origin ?? pageOrigin();
    this.connectTimeoutMs = options.connectTimeoutMs ?? RELAY_CONNECT_TIMEOUT_MS;
    this.closingResultsMs = options.closingResultsMs ?? CLOSING_RESULTS_MS;
    this.closingResultsCapMs = options.closingResultsCapMs ?? CLOSING_RESULTS_CAP_MS;
    this.stableConnectionMs = options.stableConnectionMs ?? STABLE_CONNECTION_MS;
    this.socketSettings = {
      ...RELAY_SOCKET_SETTINGS,
      pingIntervalMs: options.pingIntervalMs ?? RELAY_PING_INTERVAL_MS,
      pongTimeoutMs: options.pongTimeoutMs ?? RELAY_PONG_TIMEOUT_MS,
    };
  }

  /** Opens the first connection; its failure goes to the caller and is not retried. */
  async connect(): Promise<void> {
    this.callbacks.onConnection("connecting");
    await this.openRelaySocket(this.session);
    if (this.stopped) return;
    this.report("");
    this.callbacks.onConnection("online");
  }

  /** The handler of the capture channel. */
  acceptAudioEvent = (event: AudioEvent): void => {
    if (this.stopped || event === null || typeof event !== "object") return;
    switch (event.kind) {
      case "failure": {
        const text = `${String(event.category)}: ${String(event.message)}`;
        if (this.callbacks.onCaptureFailure) this.callbacks.onCaptureFailure(text);
        else this.report(text);
        break;
      }
      case "level":
        if (isSource(event.source)) {
          this.callbacks.onAudioLevel?.(event.source, event.rms, event.resampled_rms, event.sent_rms, event.sent_frames);
        }
        break;
      case "pcm":
        this.acceptPcmEvent(event);
        break;
      default:
        break;
    }
  };

  /**
   * Ends the recording's connection for good: the frames still queued for the open socket,
   * then "audio.done", then the relay's closing results are still received until it closes
   * or the closing window ends, then the close. A stop while a lost connection is being
   * replaced, with frames waiting for it, makes that replacement the last connection (within
   * the connect limit) and ends it the same way; otherwise what waits is dropped. An
   * utterance still in progress then is kept as it stands (committed). Resolves when the
   * connection has ended, at most the connect limit and the closing cap after the stop.
   */
  stop(): Promise<void> {
    if (this.stopping) return this.stopping;
    this.stopped = true;
    // The outage ends with the recording: nothing reconnects or retries any more.
    if (this.outageShown) this.report("");
    const replacing = this.reconnectTimer !== null || this.dialing !== null;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.endProbation();
    this.captureFrames.clear();
    const socket = this.socket;
    this.socket = null;
    this.ledger = null;
    const deadline = Date.now() + this.closingResultsCapMs + this.connectTimeoutMs;
    let doneSent!: () => void;
    this.audioDone = new Promise<void>((resolve) => {
      doneSent = resolve;
    });
    if (socket?.isOpen) {
      this.stopping = this.drain(socket, deadline, doneSent);
    } else {
      if (socket) void socket.close();
      const waiting = this.resendQueue.length > 0 || this.networkQueue.length > 0;
      if (replacing && waiting) {
        this.stopping = this.lastConnection().then((last) => (last ? this.drain(last, deadline, doneSent) : this.endUnsent(doneSent)));
      } else {
        // A replacement under way has nothing to carry: it is closed as it comes.
        this.dialing?.then((late) => late.close(), () => {});
        this.stopping = this.endUnsent(doneSent);
      }
    }
    return this.stopping;
  }

  /**
   * After `stop`: settles once "audio.done" is with the host (or could not be sent, or the
   * connection had ended already), so that the host hears the end before it is asked to stop
   * the device.
   */
  audioDoneSent(): Promise<void> {
    return this.audioDone;
  }

  // What waited for a connection goes nowhere: no connection is left to take it.
  private endUnsent(doneSent: () => void): Promise<void> {
    this.networkQueue = [];
    this.resendQueue = [];
    this.commitPartials();
    doneSent();
    return Promise.resolve();
  }

  // The replacement under way when the stop came, or a new one at once; null when none is
  // open within the connect limit (a late one is closed as it comes).
  private async lastConnection(): Promise<RelaySocket | null> {
    const dialing = this.dialing ?? this.redial();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), this.connectTimeoutMs);
    });
    const socket = await Promise.race([dialing.catch(() => null), limit]);
    clearTimeout(timer);
    if (!socket) dialing.then((late) => late.close(), () => {});
    return socket;
  }

  // The frames still to go, "audio.done" behind them, then the closing window: the relay's
  // results are taken until it closes, has been quiet for the closing window, or the closing
  // cap has passed; never past `deadline`.
  private drain(socket: RelaySocket, deadline: number, doneSent: () => void): Promise<void> {
    this.drainingSocket = socket;
    return new Promise<void>((resolve) => {
      let quiet: ReturnType<typeof setTimeout> | undefined;
      let cap: ReturnType<typeof setTimeout> | undefined;
      // A send the host never answers (or a buffer that never drains) must not hold the stop
      // forever.
      const backstop = setTimeout(() => finish(), Math.max(0, deadline - Date.now()));
      const finish = () => {
        if (this.endDrain !== finish) return;
        this.endDrain = null;
        this.extendDrain = null;
        this.drainingSocket = null;
        this.networkQueue = [];
        this.resendQueue = [];
        doneSent();
        clearTimeout(quiet);
        clearTimeout(cap);
        clearTimeout(backstop);
        this.commitPartials();
        void socket.close().then(resolve, resolve);
      };
      this.endDrain = finish;
      this.flushNetworkQueue()
        .then(() => sendWhenRoom(socket, AUDIO_DONE_MESSAGE))
        .then(
          () => {
            doneSent();
            if (!socket.isOpen) return finish();
            const extend = () => {
              clearTimeout(quiet);
              quiet = setTimeout(finish, this.closingResultsMs);
            };
            this.extendDrain = extend;
            extend();
            cap = setTimeout(finish, this.closingResultsCapMs);
          },
          () => finish(),
        );
    });
  }

  // A connection with the current credentials and the handlers of this transcriber; it
  // becomes the current one only once adopted.
  private async dial(session: TranscriptionToken): Promise<RelaySocket> {
    const address = buildRelayUrl(session, this.hotwords, this.recognitionLanguage);
    return RelaySocket.connect(
      address,
      {
        onMessage: (data, from) => {
          if (this.stopped) {
            if (from !== this.drainingSocket) return;
            this.extendDrain?.();
          }
          this.handleRelayMessage(data, from);
        },
        onPong: (count, from) => {
          if (this.stopped || from !== this.socket || !this.ledger) return;
          this.ledger.vouch(count);
          if (this.ledger.unansweredSpeech >= SILENT_RELAY_SPEECH_FRAMES && Date.now() - this.ledger.answeredAt >= SILENT_RELAY_MS) {
            this.replaceSilentConnection(from);
          }
        },
        onError: (failure, from) => {
          if (this.stopped || from !== this.socket) return;
          void from.close();
          this.loseSocket(sendFailureText(failure));
        },
        onClose: (data, from) => {
          if (from === this.drainingSocket) this.endDrain?.();
          if (this.stopped || from !== this.socket) return;
          // A relay that stopped answering has no reason of its own to show. One that closed
          // with 1000 has dealt with what it read: nothing goes again.
          this.loseSocket(isPongTimeout(data) ? undefined : closeText(data), data?.code !== CLIENT_CLOSE_CODE);
        },
      },
      { Origin: this.origin },
      this.connectTimeoutMs,
      this.socketSettings,
    );
  }

  // Fresh credentials, then a connection with them.
  private async redial(): Promise<RelaySocket> {
    const session = await this.refreshSession();
    this.session = session;
    return this.dial(session);
  }

  private async openRelaySocket(session: TranscriptionToken): Promise<void> {
    const socket = await this.dial(session);
    if (this.stopped) {
      void socket.close();
      return;
    }
    this.adopt(socket);
  }

  // The connection becomes the current one, and the frames waiting go on it.
  private adopt(socket: RelaySocket): void {
    // The relay may close right after accepting, before the socket became the current one.
    if (!socket.isOpen) throw new Error(closeText(null));
    this.socket = socket;
    this.ledger = new ConnectionLedger(Date.now());
    this.startProbation(socket);
    void this.flushNetworkQueue();
  }

  /**
   * The current connection is gone: what it was recognising is kept, the frames its relay
   * had not vouched for go first on the next one (unless `resend` is false), and we reconnect.
   */
  private loseSocket(reason?: string, resend = true): void {
    const unconfirmed = this.ledger?.release() ?? [];
    this.ledger = null;
    // Still MAX_UNCONFIRMED_FRAMES at most: a connection takes the frames to go again before
    // any other, so while some wait here it has taken only earlier ones of them.
    if (resend && unconfirmed.length > 0) this.resendQueue = unconfirmed.concat(this.resendQueue);
    this.socket = null;
    this.endProbation();
    this.commitPartials();
    this.scheduleReconnect(reason);
  }

  // A relay that accepts and then closes at once (spent credits, overload) must not be
  // hammered: the attempts count on until the connection has proved itself.
  private startProbation(socket: RelaySocket): void {
    this.endProbation();
    this.stableTimer = setTimeout(() => {
      this.stableTimer = null;
      if (this.socket === socket) this.reconnectAttempt = 0;
    }, this.stableConnectionMs);
  }

  private endProbation(): void {
    if (this.stableTimer !== null) clearTimeout(this.stableTimer);
    this.stableTimer = null;
  }

  // The relay reads speech and answers nothing: a new connection, and from the second such in
  // a row on, the user is told.
  private replaceSilentConnection(socket: RelaySocket): void {
    this.silentConnections += 1;
    void socket.close();
    this.loseSocket(this.silentConnections >= 2 ? notAnsweringText() : undefined);
  }

  private scheduleReconnect(reason?: string): void {
    if (this.stopped || this.reconnectTimer !== null) return;
    this.callbacks.onConnection("reconnecting");
    if (this.reconnectAttempt === 0) this.report(reason || localize("实时服务连接中断，正在自动重连。"), true);
    this.reconnectAttempt += 1;
    const delay = growingDelay(RECONNECT_BASE_DELAY_MS, MAX_RECONNECT_DELAY_MS, this.reconnectAttempt - 1);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.reconnect();
    }, delay);
  }

  private async reconnect(): Promise<void> {
    const dialing = this.redial();
    this.dialing = dialing;
    try {
      const socket = await dialing;
      // A stop meanwhile has taken the connection over, or closed it.
      if (this.stopped) return;
      this.adopt(socket);
      this.report(this.silentConnections >= 2 ? notAnsweringText() : "", true);
      this.callbacks.onConnection("online");
    } catch (failure) {
      if (this.stopped) return;
      if (failure instanceof RefreshRefused) {
        this.report(failure.message);
        return;
      }
      this.scheduleReconnect();
    } finally {
      if (this.dialing === dialing) this.dialing = null;
    }
  }

  // `outage`: the text tells of the connection's outage under way, which the stop ends.
  private report(text: string, outage = false): void {
    this.outageShown = outage && text !== "";
    this.callbacks.onError(text);
  }

  private acceptPcmEvent(event: Extract<AudioEvent, { kind: "pcm" }>): void {
    // Malformed frames are dropped; the channel goes on.
    if (!Number.isSafeInteger(event.seq) || !isSource(event.source)) return;
    let samples: Int16Array;
    try {
      samples = decodePcm16(event.samplesBase64);
    } catch {
      return;
    }
    if (samples.length !== FRAME_SAMPLES) return;
    if (typeof event.captureTime === "number" && Number.isFinite(event.captureTime)) {
      this.trackSpeechStart(event.source, event.captureTime, samples);
    }
    this.acceptPcm(event.seq, event.source, samples);
  }

  private acceptPcm(seq: number, source: TranscriptSource, samples: Int16Array): void {
    const entry = this.captureFrames.get(seq) ?? {};
    entry[source] = samples;
    this.captureFrames.set(seq, entry);
    if (entry.microphone && entry.system) {
      this.captureFrames.delete(seq);
      let frame: Uint8Array;
      try {
        frame = interleaveStereo(entry.microphone, entry.system);
      } catch {
        return; // both halves hold 320 samples by now
      }
      this.enqueueNetworkFrame(frame);
    }
    while (this.captureFrames.size > MAX_UNPAIRED_FRAMES) {
      const oldest = this.captureFrames.keys().next().value as number;
      this.captureFrames.delete(oldest);
    }
  }

  private enqueueNetworkFrame(frame: Uint8Array): void {
    this.networkQueue.push(frame);
    trimQueue(this.networkQueue);
    void this.flushNetworkQueue();
  }

  // Where frames go: the current socket, or after a stop the one that takes the last frames.
  private sendTarget(): RelaySocket | null {
    const socket = this.stopped ? this.drainingSocket : this.socket;
    return socket?.isOpen && !socket.sendFailed ? socket : null;
  }

  /**
   * Sends the frames to go again, then the queue, in order, one frame at a time: a frame
   * leaves its list only once the host has taken it for a connection that is still there, so
   * only the oldest-first drops ever lose one; a full host buffer is waited out. Resolves once
   * both are empty or no socket takes them.
   */
  private flushNetworkQueue(): Promise<void> {
    if (this.flushing) return this.flushing;
    if (!this.sendTarget() || (this.resendQueue.length === 0 && this.networkQueue.length === 0)) return Promise.resolve();
    // The first send below suspends the loop before it could end, so `flushing` is set before
    // the loop clears it.
    this.flushing = this.sendQueue();
    return this.flushing;
  }

  private async sendQueue(): Promise<void> {
    try {
      let socket: RelaySocket | null;
      while ((socket = this.sendTarget()) && (this.resendQueue.length > 0 || this.networkQueue.length > 0)) {
        const list = this.resendQueue.length > 0 ? this.resendQueue : this.networkQueue;
        const frame = list[0];
        const ledger = socket === this.socket ? this.ledger : null;
        let index: number;
        try {
          index = await sendWhenRoom(socket, frame);
        } catch {
          // Not sent. A failed socket has been abandoned (its onError) and is no target any
          // more: the frame goes first on the next connection, behind those it had taken.
          if (this.sendTarget() === socket) return; // never spin on a socket that keeps refusing
          continue;
        }
        // Taken by a connection lost meanwhile: the frame goes again, after those it had taken.
        if (ledger?.released) continue;
        // The oldest-first drop may have taken it out meanwhile.
        const at = list.indexOf(frame);
        if (at >= 0) list.splice(at, 1);
        ledger?.handed(index, frame, stereoFrameHasSpeech(frame, SPEECH_THRESHOLD));
      }
    } finally {
      this.flushing = null;
    }
  }

  private handleRelayMessage(data: string | Uint8Array, from: RelaySocket): void {
    const message = parseRelayMessage(data);
    if (!message) return;
    const type = String(message.type);
    if (type === "transcript.created") {
      void this.flushNetworkQueue();
      return;
    }
    if (type.includes("error")) {
      this.report(relayErrorText(message));
      return;
    }
    const channel = message.channel_index;
    if (channel !== 0 && channel !== 1) return;
    // A connection that delivers results works: the next outage starts from the shortest delay,
    // and its relay is answering.
    if (from === this.socket) {
      this.endProbation();
      this.reconnectAttempt = 0;
      this.ledger?.answered(Date.now());
      if (this.silentConnections >= 2) this.report("");
      this.silentConnections = 0;
    }
    const final = message.speech_final === true || message.is_final === true;
    this.emitTranscript(channel === 0 ? "microphone" : "system", message.text, final);
  }

  private emitTranscript(source: TranscriptSource, rawText: unknown, final: boolean): void {
    const text = segmentText(rawText);
    if (!text) return;
    const now = Date.now();
    const speechStart = this.speechCaptureStartedAt[source];
    if (!this.partialLatencyReported[source] && speechStart !== undefined) {
      this.partialLatencyReported[source] = true;
      this.callbacks.onLatency?.(source, Math.max(0, now - speechStart));
    }
    const id = this.partialIds[source] ?? newSegmentId();
    const startedAt = this.partialStartedAt[source] ?? now;
    if (final) {
      this.forgetUtterance(source);
    } else {
      this.partialIds[source] = id;
      this.partialStartedAt[source] = startedAt;
      this.partialTexts[source] = text;
    }
    this.callbacks.onSegment({ id, source, text, committed: final, startedAt });
  }

  // The next result of the source opens a new utterance with a new id.
  private forgetUtterance(source: TranscriptSource): void {
    delete this.partialIds[source];
    delete this.partialStartedAt[source];
    delete this.partialTexts[source];
    delete this.speechCaptureStartedAt[source];
    delete this.lastSpeechEnergyAt[source];
  }

  /**
   * The connection that was recognising each source's utterance in progress has ended before
   * its final: the utterance is kept as it stands, committed with its id, and a later result
   * (of the next connection, which knows nothing of it) opens a new one.
   */
  private commitPartials(): void {
    for (const source of ["microphone", "system"] as const) {
      const id = this.partialIds[source];
      const text = this.partialTexts[source];
      const startedAt = this.partialStartedAt[source];
      if (id === undefined || text === undefined || startedAt === undefined) continue;
      this.forgetUtterance(source);
      this.callbacks.onSegment({ id, source, text, committed: true, startedAt });
    }
  }

  private trackSpeechStart(source: TranscriptSource, captureTime: number, samples: Int16Array): void {
    const last = this.lastSpeechEnergyAt[source];
    if (hasSpeechEnergy(samples, SPEECH_THRESHOLD)) {
      if (last === undefined || captureTime - last > SPEECH_GAP_MS) this.speechCaptureStartedAt[source] = captureTime;
      this.lastSpeechEnergyAt[source] = captureTime;
    } else if (last !== undefined && captureTime - last > SPEECH_GAP_MS) {
      delete this.speechCaptureStartedAt[source];
      delete this.lastSpeechEnergyAt[source];
    }
  }
}

function trimQueue(queue: Uint8Array[]): void {
  while (queue.length > MAX_QUEUED_FRAMES) queue.shift();
}

const notAnsweringText = () => localize("实时转写没有返回结果，录音仍在继续，正在自动重试。");

// Resolves with the message's index once the host has taken it, offering it again while the
// host's send buffer is full and the socket is open; rejects with any other failure.
async function sendWhenRoom(socket: RelaySocket, data: string | Uint8Array): Promise<number> {
  for (;;) {
    try {
      return await socket.send(data);
    } catch (failure) {
      if (!(failure instanceof SendBufferFull) || !socket.isOpen) throw failure;
    }
    await sleep(SEND_RETRY_DELAY_MS);
  }
}

function closeText(data: WebSocketCloseData | null): string {
  if (data?.reason) return data.reason;
  return localize("实时服务连接异常关闭（代码 {0}）", data?.code ?? 1006);
}
