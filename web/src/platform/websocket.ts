// The page's websocket connections, opened and held by the host's websocket service (the
// page's own WebSocket is not used: the host applies the relay scope and sends our headers).
//
// Wire of the host's websocket service (src/platform/qt/service_websocket.cpp); only this
// file knows it:
//   "plugin:websocket|connect" {url, onMessage: Channel, config?: {writeBufferSize?,
//       maxWriteBufferSize?, maxMessageSize?, maxFrameSize?, headers?: [name, value][]}}
//       -> the connection id, answered after the opening handshake; an error string otherwise
//       (URL refused, handshake refused or not answered within about 15 s)
//   messages on onMessage, in order, nothing after a Close:
//       {type: "Text", data: string} | {type: "Binary", data: number[]} |
//       {type: "Ping", data: number[]} | {type: "Pong", data: number[]} |
//       {type: "Close", data: {code, reason} | null}
//       an abnormal end is {type: "Close", data: {code: 1006, reason: ""}}; a message over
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
  /** Extra headers of the opening handshake (Origin, say). */
  headers?: Record<string, string>;
}

export type WebSocketListener = (message: WebSocketMessage) => void;

const SEND_BUFFER_FULL_PREFIX = "the websocket's send buffer is full";

/**
 * A send refused because the host's send buffer has no room for it now: nothing was sent and
 * the connection is as it was; the same message may be offered again once the buffer drains.
 */
export class SendBufferFull extends Error {}

/** One connection of the host's websocket service. */
export class HostWebSocket {
  readonly id: number;
  readonly #listeners = new Set<WebSocketListener>();
  // Messages that arrived before anyone listened (the relay may speak right after the
  // handshake, before the caller has subscribed).
  #early: WebSocketMessage[] | null;

  private constructor(id: number, early: WebSocketMessage[]) {
    this.id = id;
    this.#early = early;
  }

  /** Opens a connection; resolves once the opening handshake is done. */
  static async connect(url: string, config: WebSocketConfig = {}): Promise<HostWebSocket> {
    let socket: HostWebSocket | null = null;
    const early: WebSocketMessage[] = [];
    const onMessage = new Channel<WebSocketMessage>((message) => {
      if (socket) socket.#dispatch(message);
      else early.push(message);
    });
    const { headers, ...limits } = config;
    const id = await invoke<number>("plugin:websocket|connect", {
      url,
      onMessage,
      config: { ...limits, ...(headers ? { headers: Object.entries(headers) } : {}) },
    });
    socket = new HostWebSocket(id, early);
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
    return this.send({ type: "Close", data: { code, reason } });
  }

  #dispatch(message: WebSocketMessage): void {
    if (this.#early) {
      this.#early.push(message);
      return;
    }
    for (const listener of Array.from(this.#listeners)) listener(message);
  }
}
