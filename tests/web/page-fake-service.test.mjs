// The fake service's control endpoints, as other tests and manual runs drive them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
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
  issueAccessToken(service, { token: "t" });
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
  assert.equal((await account()).status, 401, "access tokens do not survive a reset");
  issueAccessToken(service, { token: "t" });
  assert.equal((await (await account()).json()).data.remainingCredits, 1000);
});

test("patterns match one raw segment each, literal routes win, and the raw target is logged", async () => {
  service.reset();
  service.setRoute("GET", "/api/things/special", { body: { special: true } });
  service.setRoute("GET", "/api/things/:id", (request) => ({ body: { id: request.params.id, raw: request.rawParams.id } }));
  const get = async (target) => (await fetch(`${service.url}${target}`)).json();
  assert.deepEqual(await get("/api/things/a%2Fb%3Fc%23d"), { id: "a/b?c#d", raw: "a%2Fb%3Fc%23d" });
  assert.deepEqual(await get("/api/things/special"), { special: true });
  // Default routes: the account route is literal, and no pattern shadows it.
  assert.equal((await fetch(`${service.url}/api/desktop/account`, { method: "POST" })).status, 401);
  assert.equal((await fetch(`${service.url}/api/things/a/b`)).status, 404);
  assert.equal(service.log()[0].target, "/api/things/a%2Fb%3Fc%23d");
});

test("faults: failTimes then the route's answer, a reset mid-body, a hang the client gives up on, a held reply", async () => {
  service.reset();
  issueAccessToken(service, { token: "t" });
  const account = () => fetch(`${service.url}/api/desktop/account`, { method: "POST", headers: { authorization: "Bearer t" } });
  await control("routes", "POST", { method: "POST", path: "/api/desktop/account", status: 500, failTimes: 2 });
  assert.deepEqual([(await account()).status, (await account()).status, (await account()).status], [500, 500, 200]);

  service.setRoute("GET", "/reset", { chunks: ["partial"], destroy: true });
  const reset = await fetch(`${service.url}/reset`);
  await assert.rejects(reset.text());

  service.setRoute("GET", "/hang", { hang: true });
  await assert.rejects(fetch(`${service.url}/hang`, { signal: AbortSignal.timeout(200) }));
  const hung = await service.waitForRequest((entry) => entry.path === "/hang");
  for (let i = 0; i < 50 && !hung.aborted; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.equal(hung.aborted, true);
  assert.equal(service.log().find((entry) => entry.path === "/reset").aborted, false);

  service.setRoute("GET", "/held", { hold: "solve", body: { done: true } });
  const held = fetch(`${service.url}/held`).then((r) => r.json());
  await service.waitForRequest((entry) => entry.path === "/held");
  assert.deepEqual(await (await control("release", "POST", { name: "solve" })).json(), { released: 1 });
  assert.deepEqual(await held, { done: true });
});

test("an outage until the test ends it; transcript segments kept by id; access tokens forgotten as by a restart", async () => {
  service.reset();
  issueAccessToken(service, { token: "t" });
  const post = (path, body) =>
    fetch(`${service.url}${path}`, { method: "POST", headers: { authorization: "Bearer t" }, body: JSON.stringify(body) });
  const { data } = await (await post("/api/interviews/new", {})).json();
  const upload = (text) => post(`/api/interviews/${data.id}/transcript`, { id: "s1", source: "system", text, committed: true, startedAt: 1 });

  await control("routes", "POST", { method: "POST", path: "/api/interviews/:id/transcript", status: 503, until: "outage" });
  assert.deepEqual([(await upload("one")).status, (await upload("one")).status], [503, 503]);
  assert.deepEqual(await (await control("release", "POST", { name: "outage" })).json(), { released: 1 });
  assert.deepEqual([(await upload("one")).status, (await upload("one again")).status], [200, 200]);
  assert.deepEqual(service.state.interviews[0].transcript.map((segment) => [segment.id, segment.text]), [["s1", "one again"]]);

  assert.deepEqual(await (await control("auth/forget-access", "POST", {})).json(), { forgotten: 1 });
  assert.equal((await post("/api/interviews/realtime-transcription-token", {})).status, 401);
});

test("a stall sends the headers and the first chunks, then nothing", async () => {
  service.reset();
  service.setRoute("GET", "/stall", { chunks: ["a", { delayMs: 10 }, "b"], stall: true });
  const response = await fetch(`${service.url}/stall`);
  const reader = response.body.getReader();
  let text = "";
  while (text.length < 2) text += new TextDecoder().decode((await reader.read()).value);
  assert.equal(text, "ab");
  const next = await Promise.race([reader.read().then(() => "more"), new Promise((r) => setTimeout(() => r("stalled"), 150))]);
  assert.equal(next, "stalled");
  await reader.cancel();
});

test("sign-in: codes settled by user code, credentials with rotation and revocation, access tokens enforced", async () => {
  service.reset();
  const post = (path, { body, bearer } = {}) =>
    fetch(`${service.url}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json", ...(bearer ? { authorization: `Bearer ${bearer}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const device = async () => (await post("/api/desktop/auth/device")).json();
  const poll = (deviceCode) => post("/api/desktop/auth/token", { body: { deviceCode } });
  const account = (token) => post("/api/desktop/account", { bearer: token });

  const first = await device();
  assert.match(first.userCode, /^[A-Z]{4}-[A-Z]{4}$/);
  assert.equal(first.verificationUri, `${service.url}/en/desktop/device`);
  assert.deepEqual([first.expiresIn, first.interval], [600, 5]);
  assert.equal((await poll(first.deviceCode)).status, 202);
  await control("auth/approve", "POST", { userCode: first.userCode });
  const approved = await (await poll(first.deviceCode)).json();
  assert.equal(approved.status, "approved");
  assert.ok(approved.token.startsWith("cvn_desktop_"));
  assert.equal((await poll(first.deviceCode)).status, 410, "a code is used once");
  assert.equal((await poll("never-issued")).status, 410);

  const session = await (await post("/api/desktop/auth/refresh", { bearer: approved.token })).json();
  assert.equal(session.rotatedToken, null);
  assert.ok(session.accessTokenExpiresAt > Date.now() / 1000 + 800);
  assert.equal((await account(session.accessToken)).status, 200);
  assert.equal((await account(approved.token)).status, 401, "a credential is no access token");
  assert.equal((await account("made-up")).status, 401);

  await control("state", "PATCH", { auth: { settings: { rotate: true } } });
  const rotated = await (await post("/api/desktop/auth/refresh", { bearer: approved.token })).json();
  assert.ok(rotated.rotatedToken.startsWith("cvn_desktop_"));
  assert.equal((await account(session.accessToken)).status, 401, "the old credential's tokens die with it");
  assert.equal((await post("/api/desktop/auth/refresh", { bearer: approved.token })).status, 401);
  assert.equal((await account(rotated.accessToken)).status, 200);
  await control("auth/revoke", "POST", {});
  assert.equal((await post("/api/desktop/auth/refresh", { bearer: rotated.rotatedToken })).status, 401);
  assert.equal((await account(rotated.accessToken)).status, 401);

  const denied = await device();
  await control("auth/deny", "POST", { userCode: denied.userCode });
  assert.deepEqual(await (await poll(denied.deviceCode)).json(), { status: "denied", token: "", expiresAt: 0 });
  const expired = await device();
  await control("auth/expire", "POST", { userCode: expired.userCode });
  assert.equal((await poll(expired.deviceCode)).status, 410);
  assert.equal((await control("auth/approve", "POST", { userCode: expired.userCode })).status, 400);

  const stale = await (await control("auth/access-token", "POST", { ttlSeconds: 0 })).json();
  assert.equal((await account(stale.accessToken)).status, 401, "an expired access token");
});
