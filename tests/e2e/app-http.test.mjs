// The page's server traffic through the real HTTP service: a request sent
// over the bridge exactly as the page's API client sends it reaches the fake
// service with its headers, streams its body back, and a URL outside the
// fetch scope is refused before anything is sent.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { issueAccessToken } from '../../tools/fake-service/routes/auth.mjs';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, launch } from './harness.mjs';

// The same calls as web/src/platform/http.ts, with the headers of
// web/src/api/client.ts (the page's Headers object lowers the names).
const fetchThroughHost = (url, headers) => `(async () => {
  const host = window.__CVN_HOST__;
  try {
    const rid = await host.invoke('plugin:http|fetch', {
      method: 'GET', url: ${JSON.stringify(url)}, headers: ${JSON.stringify(headers)}, body: null, connectTimeout: 10000 });
    const response = await host.invoke('plugin:http|fetch_send', { rid });
    const chunks = [];
    for (;;) {
      const chunk = new Uint8Array(await host.invoke('plugin:http|fetch_read_body', { rid: response.rid }));
      if (chunk.length === 0) break;
      chunks.push(...chunk);
    }
    return { ok: true, status: response.status, body: new TextDecoder().decode(new Uint8Array(chunks)) };
  } catch (error) {
    return { ok: false, error };
  }
})()`;

describe('page requests through the HTTP service', () => {
  let app;
  let service;
  before(async () => {
    // The test build's API origin is http://127.0.0.1:3000.
    service = await startFakeService({ port: 3000 });
    app = await launch(APP);
  });
  after(async () => {
    await app?.close();
    await service?.close();
  });

  test('an API request arrives with the exact headers and its body comes back', async () => {
    service.clearLog();
    issueAccessToken(service, { token: 'access-token-1' });
    const headers = [['authorization', 'Bearer access-token-1'], ['cache-control', 'no-cache']];
    const result = await app.evaluate(fetchThroughHost('http://127.0.0.1:3000/api/desktop/model-options', headers));
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.equal(result.status, 200);
    assert.doesNotThrow(() => JSON.parse(result.body));
    const requests = service.log().filter((entry) => entry.path === '/api/desktop/model-options');
    assert.equal(requests.length, 1);
    assert.equal(requests[0].method, 'GET');
    assert.equal(requests[0].headers.authorization, 'Bearer access-token-1');
    assert.equal(requests[0].headers['cache-control'], 'no-cache');
  });

  test('a URL outside the fetch scope is refused and nothing is sent', async () => {
    // A listener on another loopback port sees any connection the host would make
    // there; the page's own traffic to the service (the updater's check, a session
    // refresh) cannot be mistaken for one.
    const connections = [];
    const outside = createServer((socket) => {
      connections.push(socket.remoteAddress);
      socket.destroy();
    });
    await new Promise((resolve) => outside.listen(0, '127.0.0.1', resolve));
    try {
      const urls = [`http://127.0.0.1:${outside.address().port}/api/desktop/account`, 'https://example.invalid/api/desktop/account'];
      for (const url of urls) {
        const result = await app.evaluate(fetchThroughHost(url, []));
        assert.equal(result.ok, false, url);
        assert.match(result.error, /not allowed on the configured scope/, url);
      }
      assert.deepEqual(connections, []);
    } finally {
      await new Promise((resolve) => outside.close(resolve));
    }
  });
});
