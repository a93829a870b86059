// The websocket service from the page through the real bridge (the framework's test host)
// against websocket servers on the loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { WebSocketServer } from 'ws';
import { TEST_HOST, launch, waitFor } from './harness.mjs';

let app;
let server;        // echoes, and obeys a few commands
let serverUrl;
// every connection the server saw: {socket, closed: {code, reason} | null, request, received,
// pings: [{payload, received: the messages read before it}]}
const peers = [];

before(async () => {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => wss.once('listening', resolve));
  wss.on('connection', (socket, request) => {
    const peer = { socket, closed: null, request, received: [], pings: [] };
    peers.push(peer);
    // Answered by ws itself, with the ping's payload.
    socket.on('ping', (data) => peer.pings.push({ payload: data.toString(), received: peer.received.length }));
    socket.on('close', (code, reason) => { peer.closed = { code, reason: reason.toString() }; });
    socket.on('message', (data, isBinary) => {
      peer.received.push(isBinary ? { binary: Array.from(data) } : { text: data.toString() });
      const text = isBinary ? '' : data.toString();
      if (text.startsWith('close:')) {
        const [, code, reason] = text.split(':');
        socket.close(Number(code), reason);
      } else if (text.startsWith('big:')) {
        socket.send('x'.repeat(Number(text.slice(4))));
      } else if (text === 'pause') {
        socket._socket.pause();  // stops reading: the client's sends pile up
      } else if (text.startsWith('stall:')) {
        // A slow peer: reads nothing (pings neither) for a while, then catches up.
        socket._socket.pause();
        setTimeout(() => socket._socket.resume(), Number(text.slice(6)));
      } else if (text === 'reset') {
        socket._socket.destroy();
      } else {
        socket.send(data, { binary: isBinary });
      }
    });
  });
  server = wss;
  serverUrl = `ws://127.0.0.1:${wss.address().port}/relay`;
  app = await launch(TEST_HOST);
  await app.evaluate(`
    window.__sockets = {};
    window.__connect = async (url, config) => {
      const log = [];
      const onMessage = window.__CVN_HOST__.channel((m) => log.push(m));
      const args = { url, onMessage };
      if (config !== undefined) args.config = config;
      const id = await window.__CVN_HOST__.invoke('plugin:websocket|connect', args);
      window.__sockets[id] = log;
      return id;
    };
    window.__send = (id, message) => window.__CVN_HOST__.invoke('plugin:websocket|send', { id, message });
    true`);
});

after(async () => {
  await app?.close();
  server?.close();
});

const connect = (url, config) => app.evaluate(
  `window.__connect(${JSON.stringify(url)}${config === undefined ? '' : `, ${JSON.stringify(config)}`})
     .then((id) => ({ ok: true, id }), (error) => ({ ok: false, error }))`);
const send = (id, message) => app.evaluate(
  `window.__send(${id}, ${JSON.stringify(message)}).then((v) => ({ ok: true, v }), (error) => ({ ok: false, error }))`);
const messages = (id) => app.evaluate(`window.__sockets[${id}]`);
const lastPeer = () => peers[peers.length - 1];

test('text and binary messages echo in order; the Origin goes as the handshake origin', async () => {
  const opened = await connect(serverUrl, { headers: [['Origin', 'cvn://app'], ['X-Probe', 'yes']] });
  assert.equal(opened.ok, true, opened.error);
  assert.equal(lastPeer().request.headers.origin, 'cvn://app');
  assert.equal(lastPeer().request.headers['x-probe'], 'yes');
  const sent = [
    { type: 'Text', data: 'hello' },
    { type: 'Binary', data: [0, 1, 127, 128, 255] },
    { type: 'Text', data: 'ünïcödé 文字' },
    { type: 'Binary', data: [] },
  ];
  for (const m of sent) assert.deepEqual(await send(opened.id, m), { ok: true, v: null });
  const got = await waitFor('the echoes', async () => {
    const log = await messages(opened.id);
    return log.length >= sent.length ? log : null;
  });
  assert.deepEqual(got, sent);
  assert.deepEqual(await send(opened.id, { type: 'Close', data: null }), { ok: true, v: null });
});

test('close codes travel both ways, and nothing follows the Close', async () => {
  // The server closes.
  const a = await connect(serverUrl);
  await send(a.id, { type: 'Text', data: 'close:4001:bye for now' });
  const log = await waitFor('the close', async () => {
    const l = await messages(a.id);
    return l.some((m) => m.type === 'Close') ? l : null;
  });
  assert.deepEqual(log.at(-1), { type: 'Close', data: { code: 4001, reason: 'bye for now' } });
  assert.match((await send(a.id, { type: 'Text', data: 'late' })).error, /unknown websocket connection|is closed/);

  // The page closes: the server hears the code and reason of the page.
  const b = await connect(serverUrl);
  const peer = lastPeer();
  assert.deepEqual(await send(b.id, { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } }), { ok: true, v: null });
  await waitFor('the server to see the close', () => peer.closed);
  assert.deepEqual(peer.closed, { code: 1000, reason: 'Disconnected by client' });
  const sent = await send(b.id, { type: 'Text', data: 'after close' });
  assert.equal(sent.ok, false);
  const closes = (await messages(b.id)).filter((m) => m.type === 'Close');
  assert.ok(closes.length <= 1, 'at most one Close');

  // An end without a closing handshake.
  const c = await connect(serverUrl);
  await send(c.id, { type: 'Text', data: 'reset' });
  const reset = await waitFor('the abnormal end', async () => (await messages(c.id)).find((m) => m.type === 'Close'));
  assert.deepEqual(reset, { type: 'Close', data: { code: 1006, reason: '' } });
});

test('a message over maxMessageSize closes the connection with 1009', async () => {
  const opened = await connect(serverUrl, { maxMessageSize: 1000, maxFrameSize: 1000 });
  const peer = lastPeer();
  await send(opened.id, { type: 'Text', data: 'big:999' });
  await send(opened.id, { type: 'Text', data: 'big:2000' });
  const log = await waitFor('the 1009 close', async () => {
    const l = await messages(opened.id);
    return l.some((m) => m.type === 'Close') ? l : null;
  });
  assert.equal(log[0].data.length, 999);
  assert.equal(log.at(-1).type, 'Close');
  assert.equal(log.at(-1).data.code, 1009);
  await waitFor('the server to see 1009', () => peer.closed);
  assert.equal(peer.closed.code, 1009);
});

test('sends are refused, not blocked, once maxWriteBufferSize would pass', async () => {
  const opened = await connect(serverUrl, { writeBufferSize: 0, maxWriteBufferSize: 512000 });
  await send(opened.id, { type: 'Text', data: 'pause' });
  await waitFor('the server to pause', async () => lastPeer().received.some((m) => m.text === 'pause'));
  // The kernel takes some megabytes first; then the socket's own queue grows to the limit.
  const result = await app.evaluate(`(async () => {
    const chunk = 'y'.repeat(100000);
    for (let i = 0; i < 2000; i++) {
      try { await window.__send(${opened.id}, { type: 'Text', data: chunk }); }
      catch (error) { return { refusedAfter: i, error }; }
    }
    return { refusedAfter: null };
  })()`);
  assert.notEqual(result.refusedAfter, null, 'never refused');
  assert.match(result.error, /send buffer is full \(\d+ bytes waiting, at most 512000\)/);
  lastPeer().socket.terminate();
});

test('with pings, a peer that stops reading is cut off at the pong deadline; a slow one keeps its connection', async () => {
  const config = { pingIntervalMs: 200, pongTimeoutMs: 2000 };
  const slow = await connect(serverUrl, config);
  const stalled = await connect(serverUrl, config);
  const stalledPeer = lastPeer();
  await send(slow.id, { type: 'Text', data: 'stall:600' });
  await send(stalled.id, { type: 'Text', data: 'pause' });
  await waitFor('the pause', () => stalledPeer.received.some((m) => m.text === 'pause'));
  const paused = Date.now();
  const cut = await waitFor('the cut', async () => (await messages(stalled.id)).find((m) => m.type === 'Close'), 10000);
  assert.deepEqual(cut, { type: 'Close', data: { code: 1006, reason: 'pong timeout' } });
  assert.ok(Date.now() - paused >= 1900, `cut after ${Date.now() - paused} ms`);
  assert.match((await send(stalled.id, { type: 'Text', data: 'late' })).error, /^unknown websocket connection/);
  // The slow one, whose stall began first, answered again and stays.
  const pongsBefore = (await messages(slow.id)).filter((m) => m.type === 'Pong').length;
  await waitFor('pongs after the stall', async () => (await messages(slow.id)).filter((m) => m.type === 'Pong').length > pongsBefore);
  assert.equal((await messages(slow.id)).some((m) => m.type === 'Close'), false);
  await send(slow.id, { type: 'Close', data: null });

  const refused = await connect(serverUrl, { pongTimeoutMs: 1000 });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /`pongTimeoutMs` needs `pingIntervalMs`/);
});

test('each ping carries the count of the page\'s messages written before it, and its pong brings the count back', async () => {
  const opened = await connect(serverUrl, { pingIntervalMs: 100, pongTimeoutMs: 5000 });
  const peer = lastPeer();
  const pongs = async () => (await messages(opened.id)).filter((m) => m.type === 'Pong').map((m) => Buffer.from(m.data).toString());
  await waitFor('a pong before any message', async () => (await pongs()).includes('0'));
  // Text and binary alike count; a stall of the peer holds its pongs, not the count.
  const sent = [{ type: 'Text', data: 'one' }, { type: 'Binary', data: [2] }, { type: 'Text', data: 'stall:400' }, { type: 'Binary', data: [] }];
  for (const m of sent) assert.deepEqual(await send(opened.id, m), { ok: true, v: null });
  await waitFor('a pong for all four', async () => (await pongs()).includes('4'));
  const seen = await pongs();
  assert.ok(seen.every((text, i) => /^\d+$/.test(text) && (i === 0 || Number(text) >= Number(seen[i - 1]))), seen.join());
  // The peer read each ping right behind the messages it counts.
  assert.ok(peer.pings.length >= seen.length);
  for (const ping of peer.pings) assert.equal(Number(ping.payload), ping.received, JSON.stringify(peer.pings));
  await send(opened.id, { type: 'Close', data: null });
});

test('handshakes that are refused or never answered fail with a text', async () => {
  const refusing = http.createServer((_req, res) => { res.writeHead(403); res.end('no'); });
  refusing.on('upgrade', (_req, socket) => socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n'));
  const silent = net.createServer(() => {});  // accepts, never answers
  await Promise.all([refusing, silent].map((s) => new Promise((r) => s.listen(0, '127.0.0.1', r))));
  try {
    const refused = await connect(`ws://127.0.0.1:${refusing.address().port}/`);
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^the websocket connection failed/);
    const started = Date.now();
    const unanswered = await connect(`ws://127.0.0.1:${silent.address().port}/`);
    assert.equal(unanswered.ok, false);
    // The test host shortens the limit to 2 s.
    assert.equal(unanswered.error, 'the websocket handshake was not answered within 2 s');
    assert.ok(Date.now() - started >= 1900);
  } finally {
    refusing.close();
    silent.close();
  }
});

test('URLs outside the service domain and loopback are refused before anything is sent', async () => {
  const before = peers.length;
  for (const url of [
    'ws://10.0.0.1:3001/relay',
    'wss://example.com/relay',
    'wss://x.corvane.com@evil.example/',
    `ws://127.0.0.1:${server.address().port}@evil.example/`,
    'wss://127.0.0.1.evil.example/',
    'http://127.0.0.1:3001/',
    'not a url',
  ]) {
    const r = await connect(url);
    assert.equal(r.ok, false, url);
    assert.match(r.error, /^(websocket url not allowed|invalid websocket url)/, url);
  }
  assert.equal(peers.length, before);
});

test('bad arguments answer one clear error and leave no socket behind', async () => {
  const cases = [
    [`{}`, /invalid args `url` for command `connect`/],
    [`{ url: 5, onMessage: window.__CVN_HOST__.channel(() => {}) }`, /invalid args `url`/],
    [`{ url: ${JSON.stringify(serverUrl)} }`, /invalid args `onMessage`.*Channel/],
    [`{ url: ${JSON.stringify(serverUrl)}, onMessage: { __cvnChannel: 'x' } }`, /invalid args `onMessage`/],
    [`{ url: ${JSON.stringify(serverUrl)}, onMessage: window.__CVN_HOST__.channel(() => {}), config: { maxMessageSize: 'big' } }`, /`maxMessageSize` must be a whole number/],
    [`{ url: ${JSON.stringify(serverUrl)}, onMessage: window.__CVN_HOST__.channel(() => {}), config: { maxWriteBufferSize: 1.5 } }`, /`maxWriteBufferSize` must be a whole number/],
    [`{ url: ${JSON.stringify(serverUrl)}, onMessage: window.__CVN_HOST__.channel(() => {}), config: { headers: [['Host', 'evil']] } }`, /header Host is set by the websocket service/],
    [`{ url: ${JSON.stringify(serverUrl)}, onMessage: window.__CVN_HOST__.channel(() => {}), config: { headers: [['X-A', 'a\\r\\nX-B: b']] } }`, /invalid value for header X-A/],
  ];
  const before = peers.length;
  for (const [args, pattern] of cases) {
    const r = await app.evaluate(`window.__CVN_HOST__.invoke('plugin:websocket|connect', ${args}).then(
      (v) => ({ ok: true, v }), (error) => ({ ok: false, error, type: typeof error }))`);
    assert.equal(r.ok, false, args);
    assert.equal(r.type, 'string');
    assert.match(r.error, pattern, args);
  }
  assert.equal(peers.length, before, 'a refused connect reached the server');

  const opened = await connect(serverUrl, { maxWriteBufferSize: 1000000 });
  const sends = [
    [{ type: 'Binary', data: 'abc' }, /a Binary message needs `data` as a sequence of bytes/],
    [{ type: 'Binary', data: [1, 256] }, /sequence of bytes/],
    [{ type: 'Binary', data: [1, -1] }, /sequence of bytes/],
    [{ type: 'Text', data: [104, 105] }, /a Text message needs a string `data`/],
    [{ type: 'Ping', data: [] }, /unknown message type "Ping"/],
    [{ type: 'Close', data: { code: 1006, reason: '' } }, /invalid close code 1006/],
    [{ type: 'Close', data: { code: 1000, reason: 'r'.repeat(124) } }, /longer than 123 bytes/],
    [{ type: 'Text', data: 'x'.repeat(2000000) }, /send buffer is full \(0 bytes waiting, at most 1000000\)/],
  ];
  for (const [message, pattern] of sends) {
    const r = await send(opened.id, message);
    assert.equal(r.ok, false, JSON.stringify(message).slice(0, 80));
    assert.match(r.error, pattern);
  }
  assert.match((await send(987654, { type: 'Text', data: 'x' })).error, /^unknown websocket connection 987654$/);
  // Still open after all of that.
  await send(opened.id, { type: 'Text', data: 'still here' });
  await waitFor('the echo', async () => (await messages(opened.id)).some((m) => m.data === 'still here'));
  await send(opened.id, { type: 'Close', data: null });
});

test('a reload closes the sockets of the old page; its ids are unknown to the new one', async () => {
  const opened = await connect(serverUrl);
  const peer = lastPeer();
  await app.client.Page.reload();
  await waitFor('the server to see the page go', () => peer.closed);
  assert.equal(peer.closed.code, 1001);
  await waitFor('the new page', () => app.evaluate(`!!window.__CVN_HOST__ && document.readyState === 'complete' && !window.__sockets`));
  const r = await app.evaluate(`window.__CVN_HOST__.invoke('plugin:websocket|send', { id: ${opened.id}, message: { type: 'Text', data: 'x' } })
    .then(() => 'sent', (e) => e)`);
  assert.equal(r, `unknown websocket connection ${opened.id}`);
});
