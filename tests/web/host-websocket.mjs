// The wire of the desktop host's websocket service (web/src/platform/websocket.ts), answered
// from Node for pages under the fake host: connections go out with the `ws` package, only to
// loopback (as a local-origin build's host allows), and every message comes back on the
// page's channel in order.
//   const sockets = hostWebSocket();
//   host: { ...hostHttp([service.url]), ...sockets.handlers, ...other handlers }
//   sockets.closeAll() at the end of a test; sockets.sends() counts the sends {taken, refused}
//   (refused: the send buffer was full).
// The rules of the host's service: connect answers after the opening handshake, or fails with
// one error string (refused, or not answered within `connectTimeoutMs`); nothing is delivered
// after a Close; an abnormal end is Close 1006; a message over maxMessageSize closes with
// 1009; a send that would pass maxWriteBufferSize is refused; with pingIntervalMs the peer is
// pinged, each ping carrying the count of the page's Text and Binary messages written to the
// connection before it (ASCII decimal, echoed in the peer's pong), and with pongTimeoutMs a
// peer that answers no ping for that long is cut off with Close {1006, "pong timeout"}.
import WebSocket from "ws";

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function hostWebSocket({ connectTimeoutMs = 15_000 } = {}) {
  let lastId = 0;
  const sockets = new Map();
  const counts = { taken: 0, refused: 0 };

  function open(url, channelId, config, push) {
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      let opened = false;
      let ended = false;
      let tooBig = false;
      // Messages leave in order: one page call after the other.
      let delivery = Promise.resolve();
      const deliver = (message) => {
        delivery = delivery.then(() => push(channelId, message)).catch(() => {});
      };
      const headers = Object.fromEntries(config.headers ?? []);
      const socket = new WebSocket(url, {
        headers,
        maxPayload: config.maxMessageSize ?? 64 * 1024 * 1024,
        handshakeTimeout: connectTimeoutMs,
        perMessageDeflate: false,
      });
      const fail = (text) => {
        if (opened || ended) return;
        ended = true;
        socket.terminate();
        reject(text);
      };
      socket.on("unexpected-response", (_request, response) => fail(`HTTP error: ${response.statusCode} ${response.statusMessage ?? ""}`.trim()));
      socket.on("error", (error) => {
        if (error?.code === "WS_ERR_UNSUPPORTED_MESSAGE_LENGTH") tooBig = true;
        fail(String(error?.message ?? error));
      });
      let pinger = null;
      let deadline = null;
      const stopKeepalive = () => {
        clearInterval(pinger);
        clearTimeout(deadline);
      };
      const armDeadline = () => {
        if (!config.pongTimeoutMs) return;
        clearTimeout(deadline);
        deadline = setTimeout(() => {
          const entry = sockets.get(id);
          sockets.delete(id);
          stopKeepalive();
          socket.terminate();
          if (entry && !entry.closed) {
            entry.closed = true;
            deliver({ type: "Close", data: { code: 1006, reason: "pong timeout" } });
          }
        }, config.pongTimeoutMs);
      };
      socket.on("open", () => {
        opened = true;
        const entry = { socket, config, closed: false, written: 0 };
        sockets.set(id, entry);
        if (config.pingIntervalMs) {
          pinger = setInterval(() => socket.ping(String(entry.written)), config.pingIntervalMs);
          armDeadline();
        }
        resolve(id);
      });
      socket.on("message", (data, isBinary) => {
        const entry = sockets.get(id);
        if (!entry || entry.closed) return;
        const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
        deliver(isBinary ? { type: "Binary", data: Array.from(bytes) } : { type: "Text", data: bytes.toString("utf8") });
      });
      socket.on("ping", (data) => deliver({ type: "Ping", data: Array.from(data) }));
      socket.on("pong", (data) => {
        armDeadline();
        deliver({ type: "Pong", data: Array.from(data) });
      });
      socket.on("close", (code, reason) => {
        stopKeepalive();
        const entry = sockets.get(id);
        sockets.delete(id);
        if (!opened) return fail("connection closed during the handshake");
        if (!entry || entry.closed) return;
        entry.closed = true;
        deliver({ type: "Close", data: { code: tooBig ? 1009 : code, reason: tooBig ? "" : reason.toString("utf8") } });
      });
    });
  }

  const handlers = {
    "plugin:websocket|connect": ({ url, onMessage, config = {} }, call) => {
      let parsed;
      try {
        parsed = new URL(url);
      } catch {
        throw `invalid url: ${url}`;
      }
      if (!["ws:", "wss:"].includes(parsed.protocol) || !LOOPBACK.has(parsed.hostname)) throw `url not allowed: ${url}`;
      return open(url, onMessage.__cvnChannel, config, call.push);
    },
    "plugin:websocket|send": ({ id, message }) => {
      const entry = sockets.get(id);
      if (!entry || entry.closed) throw "websocket connection is closed";
      const { socket, config } = entry;
      if (message.type === "Close") {
        entry.closed = true;
        sockets.delete(id);
        socket.close(message.data?.code ?? 1000, message.data?.reason ?? "");
        return null;
      }
      const payload = message.type === "Binary" ? Buffer.from(message.data) : String(message.data);
      const size = typeof payload === "string" ? Buffer.byteLength(payload) : payload.length;
      if (config.maxWriteBufferSize && socket.bufferedAmount + size > config.maxWriteBufferSize) {
        counts.refused += 1;
        throw `the websocket's send buffer is full (${socket.bufferedAmount} bytes waiting, at most ${config.maxWriteBufferSize})`;
      }
      counts.taken += 1;
      if (message.type === "Ping") socket.ping(payload);
      else if (message.type === "Pong") socket.pong(payload);
      else {
        socket.send(payload, { binary: message.type === "Binary" });
        entry.written += 1;
      }
      return null;
    },
  };

  return {
    handlers,
    sends: () => ({ ...counts }),
    /** Ids of the connections still open. */
    openIds: () => Array.from(sockets.keys()),
    closeAll() {
      for (const { socket } of sockets.values()) socket.terminate();
      sockets.clear();
    },
  };
}
