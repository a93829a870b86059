// The speech-recognition relay: a websocket server on a loopback port of its own (started by
// `start`, `options.relayPort`, 0 for any free port), which the token route names as
// `websocketUrl`. It speaks the two-channel protocol: 1,280-byte binary frames of 320
// interleaved 16-bit pairs upstream (channel 0 the microphone), "audio.done" then a close,
// JSON results downstream.
//
// Handshake checks: the path "/v1/listen"; the token issued by the token route and not used
// before (401); the query language, multichannel=true and channels=2 (400); an Origin header,
// equal to state.relay.origin when that is set (403).
//
// Configuration (state.relay, or POST /__control/relay/configure with the same fields):
//   handshakes   faults for the next handshakes, one consumed per attempt, in order:
//                {status: 401|403|...} | {hang: true} | {closeAfterAccept: code, reason?} |
//                {dropAfterAccept: true} | {pauseReads: true} (accepted, then nothing is
//                read from the connection until it is resumed, so the client's sends back
//                up as on a stalled uplink) | {mute: true} (accepted, reads everything and
//                answers pings, but sends no result: a recogniser that hangs behind a live
//                socket); null lets one attempt through
//   script       results sent on every connection; scripts[n] for the nth accepted one:
//                entries {atMs} (after the handshake) or {afterFrames} (frames received) or
//                {afterDone: true} (after "audio.done"), each with one of
//                  {channel, text, final?, speech?}   a result (is_final, speech_final)
//                  {message}                          any JSON value or string as it is
//                  {bytes: n}                         a text message of n bytes
//                  {close: code, reason?} | {drop: true}
//                  {pauseReads: true}                 stop reading for good (pings too: a
//                                                     relay that hangs with the socket open)
//                  {mute: true}                       send no result from then on (pings
//                                                     are still answered)
//                so `script: [{atMs: 100, close: 4003}]` closes every connection right after
//                its accept
//   mode         "script" (default) or "energy": a result for whichever channel carries
//                sound (partials while it sounds, a final after 300 ms of quiet), "candidate
//                utterance <n>" on channel 0 and "interviewer question <n>" on channel 1
//   closeOnDone  close with 1000 after "audio.done" (after the afterDone entries)
//   threshold    the sample value that counts as sound in energy mode (default 1,000)
//
// Pings are answered in their place among the messages: a pong says that every message before
// its ping was taken in, so a paused connection answers none until it reads again.
//
// Records (GET /__control/relay/connections, or service.relay.connections()): per handshake
// {id, time, path, query, origin, token, status ("accepted", "refused <code>", "hung"),
// frames (count), badFrames (frames that were not 1,280 bytes), texts (received), sent
// ({time, ...what was sent}), pongs ({time, data: the ping's payload as text, frames: the
// frames taken in before it}), doneAtFrame, closed: {by, code, reason, time}}.
// /__control/relay/frames {connection, from?, to?} gives the frames with their first sample
// and peak per channel. /__control/relay/send {connection?, message} and
// /__control/relay/close {connection?, code, reason, drop?} act on a live connection (the
// newest by default), and so do /__control/relay/pause and /__control/relay/resume
// {connection?} (stop and start reading it; records show `paused`) and /__control/relay/mute
// {connection?, muted?} (results off, or on again with `muted: false`; records show `muted`).
import { WebSocketServer } from "ws";

const FRAME_BYTES = 1280;
const LISTEN_PATH = "/v1/listen";

export function initialState() {
  return {
    relay: {
      handshakes: [],
      script: [],
      scripts: [],
      mode: "script",
      closeOnDone: false,
      origin: null,
      threshold: 1000,
    },
  };
}

export const routes = [];

// One relay per service instance.
const relays = new WeakMap();

function createRelay(service) {
  const connections = [];
  const live = new Map();
  // The TCP socket under each live connection, whose reads a fault may pause.
  const transports = new Map();
  const hung = new Set();
  const waiters = new Set();
  let accepted = 0;

  const config = () => service.state.relay ?? initialState().relay;

  function notify() {
    for (const waiter of Array.from(waiters)) waiter();
  }

  function sendText(entry, text) {
    const socket = live.get(entry.id);
    if (socket && socket.readyState === socket.OPEN) socket.send(text);
  }

  function runAction(entry, action) {
    const socket = live.get(entry.id);
    if (!socket || socket.readyState !== socket.OPEN) return;
    // A muted relay gives no result; what a test sends as a message still goes.
    if (entry.muted && action.channel !== undefined) return;
    entry.sent.push({ time: Date.now(), ...summarize(action) });
    if (action.close !== undefined) {
      entry.closing = true;
      socket.close(action.close, action.reason ?? "");
    } else if (action.pauseReads) {
      setReading(entry, false);
    } else if (action.mute !== undefined) {
      entry.muted = action.mute === true;
      notify();
    } else if (action.drop) {
      entry.closing = true;
      socket.terminate();
    } else if (action.bytes !== undefined) {
      socket.send("x".repeat(action.bytes));
    } else if (action.message !== undefined) {
      socket.send(typeof action.message === "string" ? action.message : JSON.stringify(action.message));
    } else if (action.channel !== undefined) {
      socket.send(
        JSON.stringify({
          type: "Results",
          channel_index: action.channel,
          text: action.text ?? "",
          is_final: action.final === true,
          speech_final: action.speech === true,
        }),
      );
    }
  }

  // What a connection was sent, as records keep it (huge texts by their size).
  function summarize(action) {
    if (action.bytes !== undefined) return { bytes: action.bytes };
    if (typeof action.message === "string" && action.message.length > 1000) return { bytes: action.message.length };
    const { atMs, afterFrames, afterDone, ...rest } = action;
    return rest;
  }

  function decodeFrame(data) {
    const pairs = data.length / 4;
    const channels = [new Int16Array(pairs), new Int16Array(pairs)];
    for (let i = 0; i < pairs; i += 1) {
      channels[0][i] = data.readInt16LE(4 * i);
      channels[1][i] = data.readInt16LE(4 * i + 2);
    }
    return channels;
  }

  function peak(samples) {
    let highest = 0;
    for (const sample of samples) highest = Math.max(highest, Math.abs(sample));
    return highest;
  }

  // Energy mode: per channel, partials every 10 loud frames, a final after 15 quiet ones.
  function listenForSound(entry, channels) {
    const { threshold = 1000 } = config();
    entry.energy ??= [0, 1].map(() => ({ loud: 0, quiet: 0, utterance: 0, speaking: false }));
    channels.forEach((samples, channel) => {
      const state = entry.energy[channel];
      // Texts of the two lanes that do not look alike, or echo reconciliation would hide one.
      const text = () => (channel === 0 ? `candidate utterance ${state.utterance}` : `interviewer question ${state.utterance}`);
      if (peak(samples) >= threshold) {
        state.loud += 1;
        state.quiet = 0;
        if (!state.speaking && state.loud >= 3) {
          state.speaking = true;
          state.utterance += 1;
        }
        if (state.speaking && state.loud % 10 === 0) runAction(entry, { channel, text: text() });
      } else if (state.speaking) {
        state.quiet += 1;
        if (state.quiet >= 15) {
          runAction(entry, { channel, text: text(), final: true, speech: true });
          state.speaking = false;
          state.loud = 0;
        }
      } else {
        state.loud = 0;
      }
    });
  }

  function scriptOf(index) {
    const { script = [], scripts = [] } = config();
    return scripts[index] ?? script ?? [];
  }

  function accept(socket, entry) {
    entry.status = "accepted";
    entry.index = accepted;
    accepted += 1;
    live.set(entry.id, socket);
    const script = scriptOf(entry.index);
    const timers = [];
    for (const action of script) {
      if (typeof action.atMs === "number") timers.push(setTimeout(() => runAction(entry, action), action.atMs));
    }
    entry.receive = (data, isBinary) => {
      if (isBinary) {
        const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
        entry.frames += 1;
        if (bytes.length !== FRAME_BYTES) entry.badFrames += 1;
        const channels = decodeFrame(bytes);
        entry.frameData.push({ size: bytes.length, first: [channels[0][0] ?? 0, channels[1][0] ?? 0], peak: [peak(channels[0]), peak(channels[1])] });
        if (config().mode === "energy") listenForSound(entry, channels);
        for (const action of script) if (action.afterFrames === entry.frames) runAction(entry, action);
      } else {
        const text = data.toString("utf8");
        let parsed = text;
        try {
          parsed = JSON.parse(text);
        } catch {
          // kept as text
        }
        entry.texts.push(parsed);
        if (parsed && parsed.type === "audio.done") {
          entry.doneAtFrame = entry.frames;
          for (const action of script) if (action.afterDone) runAction(entry, action);
          if (config().closeOnDone) runAction(entry, { close: 1000, reason: "audio.done" });
        }
      }
      notify();
    };
    const answerPing = (data) => {
      if (socket.readyState !== socket.OPEN) return;
      entry.pongs.push({ time: Date.now(), data: data.toString("utf8"), frames: entry.frames });
      socket.pong(data);
      notify();
    };
    // What the socket had read before a pause waits with the rest: a paused relay has taken
    // in nothing more, and answers no ping behind it.
    socket.on("message", (data, isBinary) => {
      if (entry.paused) entry.unread.push(() => entry.receive(data, isBinary));
      else entry.receive(data, isBinary);
    });
    socket.on("ping", (data) => {
      if (entry.paused) entry.unread.push(() => answerPing(data));
      else answerPing(data);
    });
    socket.on("close", (code, reason) => {
      for (const timer of timers) clearTimeout(timer);
      live.delete(entry.id);
      transports.delete(entry.id);
      entry.closed = { by: entry.closing ? "relay" : "client", code, reason: reason.toString("utf8"), time: Date.now() };
      notify();
    });
    socket.on("error", () => {});
    notify();
  }

  function refuse(socket, status, reason) {
    socket.write(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    socket.destroy();
  }

  function handshakeProblem(entry, request) {
    const { origin } = config();
    if (entry.path !== LISTEN_PATH) return [404, "Not Found"];
    const issued = service.state.relayTokens?.find((token) => token.sessionToken === entry.token);
    if (!issued || issued.used) return [401, "Unauthorized"];
    issued.used = true;
    const query = entry.query;
    if (!query.language?.[0] || query.multichannel?.[0] !== "true" || query.channels?.[0] !== "2") return [400, "Bad Request"];
    const sent = request.headers.origin ?? "";
    if (!sent || (origin && sent !== origin)) return [403, "Forbidden"];
    return null;
  }

  const server = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024, autoPong: false });

  function onUpgrade(request, socket, head) {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const query = {};
    for (const [name, value] of url.searchParams) (query[name] ??= []).push(value);
    const entry = {
      id: connections.length + 1,
      target: request.url,
      path: url.pathname,
      query,
      origin: request.headers.origin ?? null,
      token: url.searchParams.get("token") ?? "",
      status: "pending",
      frames: 0,
      badFrames: 0,
      frameData: [],
      texts: [],
      sent: [],
      pongs: [],
      doneAtFrame: null,
      closed: null,
      paused: false,
      muted: false,
      unread: [],
      time: Date.now(),
    };
    connections.push(entry);
    socket.on("error", () => {});
    const problem = handshakeProblem(entry, request);
    const fault = config().handshakes?.length ? config().handshakes.shift() : null;
    if (problem) {
      entry.status = `refused ${problem[0]}`;
      refuse(socket, ...problem);
    } else if (fault?.status) {
      entry.status = `refused ${fault.status}`;
      refuse(socket, fault.status, "Refused");
    } else if (fault?.hang) {
      entry.status = "hung";
      hung.add(socket);
      socket.on("close", () => hung.delete(socket));
    } else {
      server.handleUpgrade(request, socket, head, (ws) => {
        transports.set(entry.id, socket);
        accept(ws, entry);
        if (fault?.pauseReads) setReading(entry, false);
        if (fault?.mute) entry.muted = true;
        if (fault?.closeAfterAccept !== undefined) runAction(entry, { close: fault.closeAfterAccept, reason: fault.reason ?? "" });
        else if (fault?.dropAfterAccept) runAction(entry, { drop: true });
      });
    }
    notify();
  }

  function setReading(entry, reading) {
    const transport = transports.get(entry.id);
    if (!transport) return;
    entry.paused = !reading;
    if (reading) {
      for (const take of entry.unread.splice(0)) take();
      transport.resume();
    } else transport.pause();
    notify();
  }

  const pick = (id) => (id === undefined ? connections.filter((entry) => live.has(entry.id)).at(-1) : connections.find((entry) => entry.id === id));
  const summary = ({ frameData, energy, closing, receive, unread, ...entry }) => entry;

  const api = {
    url: "",
    port: 0,
    onUpgrade,
    connections: () => connections.map(summary),
    frames: (id, from = 0, to = undefined) => (connections.find((entry) => entry.id === id)?.frameData ?? []).slice(from, to),
    send(message, id) {
      const entry = pick(id);
      if (!entry) throw new Error("no live relay connection");
      runAction(entry, { message });
    },
    close(code, reason = "", id = undefined, drop = false) {
      const entry = pick(id);
      if (!entry) throw new Error("no live relay connection");
      runAction(entry, drop ? { drop: true } : { close: code, reason });
    },
    /** Stops (false) or starts again (true) reading a live connection. */
    setReading(reading, id) {
      const entry = pick(id);
      if (!entry) throw new Error("no live relay connection");
      setReading(entry, reading);
    },
    /** Stops (true) or starts again (false) the results of a live connection. */
    setMuted(muted, id) {
      const entry = pick(id);
      if (!entry) throw new Error("no live relay connection");
      runAction(entry, { mute: muted });
    },
    /** Resolves once `check()` holds, checked after every relay event. */
    waitFor(check, timeoutMs = 10_000) {
      return new Promise((resolve, reject) => {
        const done = () => {
          const value = check();
          if (!value) return;
          clearTimeout(timer);
          waiters.delete(done);
          resolve(value);
        };
        const timer = setTimeout(() => {
          waiters.delete(done);
          reject(new Error("timed out waiting for the relay"));
        }, timeoutMs);
        waiters.add(done);
        done();
      });
    },
    reset() {
      for (const socket of live.values()) socket.terminate();
      transports.clear();
      for (const socket of hung) socket.destroy();
      live.clear();
      hung.clear();
      connections.length = 0;
      accepted = 0;
    },
    sendText,
    server,
  };
  return api;
}

export const control = {
  "relay/configure": (json, service) => {
    Object.assign(service.state.relay, json);
    return service.state.relay;
  },
  "relay/connections": (_json, service) => relays.get(service)?.connections() ?? [],
  "relay/frames": (json, service) => relays.get(service)?.frames(json.connection, json.from, json.to) ?? [],
  "relay/send": (json, service) => {
    relays.get(service)?.send(json.message, json.connection);
    return { ok: true };
  },
  "relay/pause": (json, service) => {
    relays.get(service)?.setReading(false, json.connection);
    return { ok: true };
  },
  "relay/resume": (json, service) => {
    relays.get(service)?.setReading(true, json.connection);
    return { ok: true };
  },
  "relay/mute": (json, service) => {
    relays.get(service)?.setMuted(json.muted !== false, json.connection);
    return { ok: true };
  },
  "relay/close": (json, service) => {
    relays.get(service)?.close(json.code ?? 1000, json.reason ?? "", json.connection, json.drop === true);
    return { ok: true };
  },
};

export function onReset(service) {
  relays.get(service)?.reset();
}

export async function start(service, options = {}) {
  const relay = createRelay(service);
  relays.set(service, relay);
  service.relay = relay;
  const { createServer } = await import("node:http");
  const http = createServer((_request, response) => {
    response.writeHead(426, { "content-type": "text/plain" });
    response.end("websocket only");
  });
  http.on("upgrade", relay.onUpgrade);
  await new Promise((resolve, reject) => {
    http.once("error", reject);
    http.listen(options.relayPort ?? 0, options.host ?? "127.0.0.1", resolve);
  });
  relay.port = http.address().port;
  relay.url = `ws://127.0.0.1:${relay.port}${LISTEN_PATH}`;
  service.hooks.relayUrl = relay.url;
  return {
    close: async () => {
      relay.reset();
      http.closeAllConnections?.();
      await new Promise((resolve) => http.close(() => resolve()));
    },
  };
}
