// The page's websocket connections, opened and held by the host's websocket service (the
// page's own WebSocket is not used: the host applies the relay scope and sends our headers).
//
// Wire of the host's websocket service (src/platform/qt/services/service_websocket.cpp); only this
// file knows it:
//   "plugin:websocket|connect" {url, onMessage: Channel, config?: {writeBufferSize?,
//       maxWriteBufferSize?, maxMessageSize?, maxFrameSize?, pingIntervalMs?, pongTimeoutMs?,
//       headers?: [name, value][]}}
//       -> the connection id, answered after the opening handshake; an error string otherwise
//       (URL refused, handshake refused or not answered within about 15 s)
//       pingIntervalMs: the host pings the peer this often; pongTimeoutMs (with it): a peer
//       that answered no ping for that long since the open or its last pong is cut off.
//       Each ping carries the number of this page's Text and Binary messages the host had
//       written to the connection before it, in ASCII decimal; the peer echoes a ping's
//       payload in its pong (RFC 6455, 5.5.3), so a Pong of n says the peer has read the
//       first n messages (`pongWrittenCount`)
//   messages on onMessage, in order, nothing after a Close:
//       {type: "Text", data: string} | {type: "Binary", data: number[]} |
//       {type: "Ping", data: number[]} | {type: "Pong", data: number[]} |
//       {type: "Close", data: {code, reason} | null}
//       an abnormal end is {type: "Close", data: {code: 1006, reason: ""}}, a peer cut off
//       for want of pongs {code: 1006, reason: "pong timeout"}; a message over
//       maxMessageSize closes the connection with 1009 and delivers that Close
//   "plugin:websocket|send" {id, message: {type: "Text", data: string} |
//       {type: "Binary", data: number[]} | {type: "Close", data: {code, reason} | null}}
//       -> null once queued; an error string for an unknown or closed id, or when the queued
//       bytes would pass maxWriteBufferSize (refused, never blocking: "the websocket's send
//       buffer is full (...)"). A Close runs the closing handshake and releases the connection.
// Ids belong to this page document: a reload drops them.
import { Channel, invoke } from "./host";

export interface WebSocketCloseData {
  code: number;
  reason: string;
}

export type WebSocketMessage =
  | { type: "Text"; data: string }
  | { type: "Binary"; data: number[] }
  | { type: "Ping"; data: number[] }
  | { type: "Pong"; data: number[] }
  | { type: "Close"; data: WebSocketCloseData | null };

export interface WebSocketConfig {
  writeBufferSize?: number;
  maxWriteBufferSize?: number;
  maxMessageSize?: number;
  maxFrameSize?: number;
  /** How often the host pings the peer. */
  pingIntervalMs?: number;
  /** How long the peer may leave pings unanswered before the host cuts the connection off. */
  pongTimeoutMs?: number;
  /** Extra headers of the opening handshake (Origin, say). */
  headers?: Record<string, string>;
}

export type WebSocketListener = (message: WebSocketMessage) => void;

const SEND_BUFFER_FULL_PREFIX = "the websocket's send buffer is full";
const PONG_TIMEOUT_REASON = "pong timeout";

/**
 * True for the end of a connection whose peer answered no ping in time (it stopped reading):
 * the host cut it off, no peer sent it (a peer cannot send 1006).
 */
export function isPongTimeout(close: WebSocketCloseData | null): boolean {
  return close?.code === 1006 && close.reason === PONG_TIMEOUT_REASON;
}

/**
 * For a Pong that answers one of the host's keepalive pings: how many of this page's Text and
 * Binary messages the peer had read when it answered (the host had written them to the
 * connection before that ping). Null for any other pong (one the peer sent unasked).
 */
export function pongWrittenCount(message: WebSocketMessage): number | null {
  if (message.type !== "Pong" || message.data.length === 0 || message.data.length > 15) return null;
  let count = 0;
  for (const byte of message.data) {
    if (byte < 0x30 || byte > 0x39) return null;
    count = count * 10 + (byte - 0x30);
  }
  return count;
}

/**
 * A send refused because the host's send buffer has no room for it now: nothing was sent and
 * the connection is as it was; the same message may be offered again once the buffer drains.
 */
export class SendBufferFull extends Error {}

/** One connection of the host's websocket service. */
export class HostWebSocket {
  readonly id: number;
  readonly #listeners = new Set<WebSocketListener>();
  readonly #channel: Channel<WebSocketMessage>;
  // Messages that arrived before anyone listened (the relay may speak right after the
  // handshake, before the caller has subscribed).
  #early: WebSocketMessage[] | null;

  private constructor(id: number, early: WebSocketMessage[], channel: Channel<WebSocketMessage>) {
    this.id = id;
    this.#early = early;
    this.#channel = channel;
  }

  /**
   * Opens a connection; resolves once the opening handshake is done. The connection's
   * channel is released when it ends (its Close, or `disconnect`), or when the open fails.
   */
  static async connect(url: string, config: WebSocketConfig = {}): Promise<HostWebSocket> {
    let socket: HostWebSocket | null = null;
    const early: WebSocketMessage[] = [];
    const onMessage: Channel<WebSocketMessage> = new Channel<WebSocketMessage>((message) => {
      if (socket) socket.#dispatch(message);
      else early.push(message);
      if (message.type === "Close") onMessage.release();
    });
    const { headers, ...limits } = config;
    let id: number;
    try {
      id = await invoke<number>("plugin:websocket|connect", {
        url,
        onMessage,
        config: { ...limits, ...(headers ? { headers: Object.entries(headers) } : {}) },
      });
    } catch (failure) {
      onMessage.release();
      throw failure;
    }
    socket = new HostWebSocket(id, early, onMessage);
    return socket;
  }

  /** Receives every later message in order; the returned function unsubscribes. */
  addListener(listener: WebSocketListener): () => void {
    this.#listeners.add(listener);
    const early = this.#early;
    if (early) {
      this.#early = null;
      for (const message of early) this.#dispatch(message);
    }
    return () => {
      this.#listeners.delete(listener);
    };
  }

  /**
   * Queues a text (string) or binary (bytes) message, or any wire message; rejects with
   * `SendBufferFull` when the host has no room for it now, else with the host's text.
   */
  send(message: string | Uint8Array | WebSocketMessage): Promise<void> {
    const wire: WebSocketMessage =
      typeof message === "string"
        ? { type: "Text", data: message }
        : message instanceof Uint8Array
          ? { type: "Binary", data: Array.from(message) }
          : message;
    return invoke<null>("plugin:websocket|send", { id: this.id, message: wire }).then(
      () => undefined,
      (failure: unknown) => {
        if (typeof failure === "string" && failure.startsWith(SEND_BUFFER_FULL_PREFIX)) throw new SendBufferFull(failure);
        throw failure;
      },
    );
  }

  /** Runs the closing handshake with the code and reason and releases the connection. */
  disconnect(code = 1000, reason = ""): Promise<void> {
    return this.send({ type: "Close", data: { code, reason } }).then(() => this.#channel.release());
  }

  #dispatch(message: WebSocketMessage): void {
    if (this.#early) {
      this.#early.push(message);
      return;
    }
    for (const listener of Array.from(this.#listeners)) listener(message);
  }
}
