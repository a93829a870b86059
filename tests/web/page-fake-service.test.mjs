// The fake service's control endpoints, as other tests and manual runs drive them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeService } from "../../tools/fake-service/server.mjs";

let service;
before(async () => {
  service = await startFakeService({ port: 0 });
});
after(async () => {
  await service?.close();
});

const control = (path, method, body) =>
  fetch(`${service.url}/__control/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });

test("routes can be overridden, logged, patched and reset over HTTP", async () => {
  const account = () => fetch(`${service.url}/api/desktop/account`, { method: "POST", headers: { authorization: "Bearer t" } });
  assert.equal((await account()).status, 200);
  assert.equal((await fetch(`${service.url}/api/desktop/account`, { method: "POST" })).status, 401);

  await control("routes", "POST", { method: "POST", path: "/api/desktop/account", status: 429, times: 1 });
  assert.equal((await account()).status, 429);
  assert.equal((await account()).status, 200);

  await control("routes", "POST", { method: "GET", path: "/stream", chunks: ["a", "b", "c"], chunkDelayMs: 20 });
  const streamed = await fetch(`${service.url}/stream`);
  assert.equal(await streamed.text(), "abc");

  await control("state", "PATCH", { account: { remainingCredits: 42 } });
  const body = await (await account()).json();
  assert.deepEqual(body.data, { name: "Test User", email: "test@example.com", remainingCredits: 42 });

  const log = await (await control("log", "GET")).json();
  assert.deepEqual(
    log.map((entry) => `${entry.method} ${entry.path}`),
    ["POST /api/desktop/account", "POST /api/desktop/account", "POST /api/desktop/account", "POST /api/desktop/account", "GET /stream", "POST /api/desktop/account"],
  );
  assert.equal(log[0].headers.authorization, "Bearer t");

  assert.equal((await control("routes", "POST", { path: "/x" })).status, 400);
  await control("reset", "POST");
  assert.deepEqual(await (await control("log", "GET")).json(), []);
  assert.equal((await (await account()).json()).data.remainingCredits, 1000);
});
