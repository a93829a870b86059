// The sign-in flow in Chromium on the real hook and screen (fixtures/signin, "?view=auth"),
// the clock under the test's control and the back end's sign-in commands answered here.
// The fixture is built for a product-like service on "corvane.test" (https only).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { buildFixture, deferred, pauseClock, startHarness } from "./harness.mjs";

const API = "https://apps.corvane.test";
const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const SECOND = 1000;
const DAY = 24 * 3600 * SECOND;

let harness;
let fixture;

before(async () => {
  fixture = await buildFixture("signin", {
    __CVN_API_ORIGIN__: JSON.stringify(API),
    __CVN_SERVICE_DOMAIN__: JSON.stringify("corvane.test"),
    __CVN_ALLOW_LOCAL_ORIGINS__: "false",
  });
  harness = await startHarness({ root: fixture.outDir });
});
after(async () => {
  await harness?.close();
  await fixture?.remove();
});


const SIGNED_OUT = { authenticated: false, accessToken: null, accessTokenExpiresAt: null, sessionExpiresAt: null };
const signedIn = (accessToken, accessTokenExpiresAt) => ({
  authenticated: true,
  accessToken,
  accessTokenExpiresAt,
  sessionExpiresAt: accessTokenExpiresAt === null ? null : accessTokenExpiresAt + 30 * 86400,
});
const code = (deviceCode, fields = {}) => ({
  deviceCode,
  userCode: `${deviceCode}${deviceCode}${deviceCode}${deviceCode}-0000`,
  verificationUri: `${API}/en/desktop/device?code=${deviceCode}`,
  expiresIn: 600,
  interval: 5,
  ...fields,
});

/**
 * Opens the sign-in view with the clock paused at START. `commands` answer the back end's
 * sign-in commands (a value, or a function of the arguments); the opener always succeeds.
 */
async function openSignIn(commands, locale = "zh-CN") {
  const answer = (name, fallback) => (args) => {
    const handler = commands[name] ?? fallback;
    return typeof handler === "function" ? handler(args) : handler;
  };
  const view = await harness.openPage({
    path: "/?view=auth",
    locale,
    beforeLoad: async (page) => {
      await pauseClock(page, START);
    },
    host: {
      refresh_desktop_session: answer("refresh_desktop_session", SIGNED_OUT),
      begin_desktop_auth: answer("begin_desktop_auth", () => code("A")),
      poll_desktop_auth: answer("poll_desktop_auth", SIGNED_OUT),
      clear_desktop_session: answer("clear_desktop_session", null),
      "plugin:opener|open_url": () => null,
    },
  });
  const { page } = view;
  const callsOf = async (name) => (await view.calls()).filter((call) => call.name === name);
  return {
    ...view,
    callsOf,
    count: async (name) => (await callsOf(name)).length,
    opened: async () => (await callsOf("plugin:opener|open_url")).map((call) => call.args.url),
    state: () => page.locator("#auth-state").innerText(),
    waitState: (state) => page.waitForFunction((s) => document.querySelector("#auth-state")?.textContent === s, state),
    waitCalls: (name, n) =>
      page.waitForFunction(([c, k]) => window.__CVN_FAKE__.callsOf(c).length >= k, [name, n]),
    run: (ms) => page.clock.runFor(ms),
    action: (name) => page.evaluate((n) => void window.__signIn.auth[n](), name),
    connectButton: () => page.locator(".signin-connect"),
  };
}

async function connectAndShowCode(view, userCode) {
  await view.waitState("signed-out");
  await view.connectButton().click();
  await view.page.locator(".signin-user-code", { hasText: userCode }).waitFor();
}

describe("sign-in in the browser", () => {
  test("a retry while the last poll waits: that poll never runs, though it would have been approved", async () => {
    const view = await openSignIn({ poll_desktop_auth: signedIn("tok-A", START / 1000 + 3600) });
    await connectAndShowCode(view, "AAAA-0000");
    assert.deepEqual(await view.opened(), [`${API}/zh/desktop/device?code=A`]);
    await view.run(4_900);
    await view.action("retry");
    await view.waitCalls("refresh_desktop_session", 2);
    await view.waitState("signed-out");
    await view.run(60_000);
    assert.equal(await view.count("poll_desktop_auth"), 0);
    assert.equal(await view.state(), "signed-out");
    assert.equal(await view.page.locator(".signin-user-code").count(), 0, "the retry dropped the code");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a double click asks for one code; of two connects, the newer one's code is the one shown and opened", async () => {
    const slow = deferred();
    let begun = 0;
    const view = await openSignIn({
      begin_desktop_auth: () => (++begun === 1 ? slow.promise : code("B")),
    });
    await view.waitState("signed-out");
    await view.connectButton().dblclick();
    await view.waitCalls("begin_desktop_auth", 1);
    assert.equal(await view.connectButton().isDisabled(), true, "disabled from the first step");
    assert.equal(await view.connectButton().innerText(), "等待浏览器确认…");
    assert.equal(await view.count("begin_desktop_auth"), 1);

    // A second connect while code A is still on its way: B answers at once, A late.
    await view.action("connect");
    await view.page.locator(".signin-user-code", { hasText: "BBBB-0000" }).waitFor();
    slow.resolve(code("A"));
    await view.run(5_000);
    await view.waitCalls("poll_desktop_auth", 1);
    assert.equal(await view.page.locator(".signin-user-code").innerText(), "BBBB-0000");
    assert.deepEqual(await view.opened(), [`${API}/zh/desktop/device?code=B`]);
    assert.deepEqual((await view.callsOf("poll_desktop_auth")).map((call) => call.args), [{ apiOrigin: API, deviceCode: "B" }]);
    assert.deepEqual((await view.callsOf("begin_desktop_auth")).map((call) => call.args), [{ apiOrigin: API }, { apiOrigin: API }]);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("signing out while a renewal is under way: its late signed-in answer is followed by another sign-out", async () => {
    const renewal = deferred();
    let reads = 0;
    const view = await openSignIn({
      refresh_desktop_session: () => (++reads === 1 ? signedIn("tok-1", START / 1000 + 3600) : renewal.promise),
    });
    await view.waitState("signed-in");
    // Five minutes before the expiry.
    await view.run(3_300 * SECOND - 1);
    assert.equal(await view.count("refresh_desktop_session"), 1);
    await view.run(1);
    await view.waitCalls("refresh_desktop_session", 2);
    await view.action("disconnect");
    await view.waitState("signed-out");
    assert.equal(await view.count("clear_desktop_session"), 1);
    renewal.resolve(signedIn("tok-2", START / 1000 + 7200));
    await view.waitCalls("clear_desktop_session", 2);
    assert.equal(await view.state(), "signed-out");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  for (const [name, expiresAt] of [
    ["an expiry in the year 2100", Date.UTC(2100, 0, 1) / 1000],
    ["an expiry given in milliseconds", START + 3600 * SECOND],
  ]) {
    test(`${name}: no renewal for weeks`, async () => {
      const view = await openSignIn({ refresh_desktop_session: signedIn("tok", expiresAt) });
      await view.waitState("signed-in");
      for (let i = 0; i < 10; i += 1) await view.run(5 * DAY);
      assert.equal(await view.count("refresh_desktop_session"), 1);
      await view.close();
    });
  }

  test("interval 1e10 polls once a minute at most", async () => {
    const view = await openSignIn({ begin_desktop_auth: code("A", { interval: 1e10, expiresIn: 1e12 }) });
    await connectAndShowCode(view, "AAAA-0000");
    await view.run(59_000);
    assert.equal(await view.count("poll_desktop_auth"), 0);
    await view.run(2_000);
    await view.waitCalls("poll_desktop_auth", 1);
    await view.run(30_000);
    assert.equal(await view.count("poll_desktop_auth"), 1);
    await view.close();
  });

  test("polls every max(2, interval) seconds, and takes the approved session", async () => {
    let polls = 0;
    const view = await openSignIn({
      begin_desktop_auth: code("A", { interval: 0 }),
      poll_desktop_auth: () => (++polls < 3 ? SIGNED_OUT : signedIn("tok-A", null)),
    });
    await connectAndShowCode(view, "AAAA-0000");
    for (const expected of [1, 2, 3]) {
      await view.run(1_999);
      assert.equal(await view.count("poll_desktop_auth"), expected - 1);
      await view.run(1);
      await view.waitCalls("poll_desktop_auth", expected);
    }
    await view.waitState("signed-in");
    assert.equal(await view.page.locator("#access-token").innerText(), "tok-A");
    await view.close();
  });

  test("failed renewals are retried after 30 s, doubling up to 5 min, until one succeeds", async () => {
    let reads = 0;
    const view = await openSignIn({
      refresh_desktop_session: () => {
        reads += 1;
        if (reads === 1) return signedIn("tok-1", START / 1000 + 600);
        if (reads <= 7) throw "session refresh failed (500 Internal Server Error)";
        return signedIn("tok-2", START / 1000 + 7200);
      },
    });
    await view.waitState("signed-in");
    await view.run(300 * SECOND);
    await view.waitCalls("refresh_desktop_session", 2);
    await view.page.getByRole("alert").filter({ hasText: "session refresh failed (500 Internal Server Error)" }).waitFor();
    let calls = 2;
    for (const wait of [30, 60, 120, 240, 300, 300]) {
      await view.run(wait * SECOND - 1);
      assert.equal(await view.count("refresh_desktop_session"), calls, `before the wait of ${wait} s`);
      await view.run(1);
      calls += 1;
      await view.waitCalls("refresh_desktop_session", calls);
    }
    await view.page.waitForFunction(() => document.querySelector("#access-token")?.textContent === "tok-2");
    assert.equal(await view.page.getByRole("alert").count(), 0, "the success cleared the error");
    assert.equal(await view.state(), "signed-in");
    await view.close();
  });

  test("a renewal answered signed out brings back the sign-in screen", async () => {
    let reads = 0;
    const view = await openSignIn({
      refresh_desktop_session: () => (++reads === 1 ? signedIn("tok-1", START / 1000) : SIGNED_OUT),
    });
    await view.waitState("signed-in");
    // Already expired: 30 s after arming, not at once.
    await view.run(29_999);
    assert.equal(await view.count("refresh_desktop_session"), 1);
    await view.run(1);
    await view.waitState("signed-out");
    await view.connectButton().waitFor();
    await view.close();
  });

  test("expiresIn 0: the expired text at once, without a poll, the code still shown", async () => {
    const view = await openSignIn({ begin_desktop_auth: code("A", { expiresIn: 0 }) }, "en-US");
    await view.waitState("signed-out");
    await view.connectButton().click();
    await view.page.getByRole("alert").filter({ hasText: "Authorization code expired. Please reconnect." }).waitFor();
    assert.equal(await view.page.locator(".signin-user-code").innerText(), "AAAA-0000");
    await view.run(60_000);
    assert.equal(await view.count("poll_desktop_auth"), 0);
    await view.close();
  });

  test("a sign-in error is kept in Chinese and shown in the interface language, also after a switch", async () => {
    for (const [what, commands, english, chinese] of [
      ["the expired code", { begin_desktop_auth: code("A", { expiresIn: 0 }) }, "Authorization code expired. Please reconnect.", "授权码已过期，请重新连接。"],
      ["a failure without text", { begin_desktop_auth: () => { throw " "; } }, "Unable to connect account", "连接账号失败"],
    ]) {
      const view = await openSignIn(commands, "en-US");
      await view.waitState("signed-out");
      await view.connectButton().click();
      const alert = view.page.getByRole("alert");
      await alert.filter({ hasText: english }).waitFor();
      await view.page.getByLabel("Interface language").selectOption("zh");
      await alert.filter({ hasText: chinese }).waitFor();
      assert.equal(await alert.innerText(), chinese, what);
      await view.close();
    }
  });

  test("refused confirmation addresses, failing commands and malformed answers", async () => {
    const bad = (verificationUri) => code("A", { verificationUri });
    const cases = [
      // [what, begin answer, poll answer, shown text, opened]
      ["a relative address", bad("/en/desktop/device"), SIGNED_OUT, "连接账号失败", false],
      ["plain http", bad("http://apps.corvane.test/en/desktop/device"), SIGNED_OUT, "连接账号失败", false],
      ["plain http to the loopback", bad("http://127.0.0.1:3000/device"), SIGNED_OUT, "连接账号失败", false],
      ["another domain", bad("https://apps.corvane.test.example/device"), SIGNED_OUT, "连接账号失败", false],
      ["a device code without its fields", { deviceCode: "A" }, SIGNED_OUT, "连接账号失败", false],
      ["the back end's failure", () => {
        throw "unsupported API origin";
      }, SIGNED_OUT, "unsupported API origin", false],
      ["a refusal in the browser", code("A"), () => {
        throw "desktop authorization was not approved";
      }, "desktop authorization was not approved", true],
      ["a session signed in without a token", code("A"), { authenticated: true, accessToken: null }, "连接账号失败", true],
    ];
    let current = 0;
    const view = await openSignIn({
      begin_desktop_auth: () => {
        const answer = cases[current][1];
        return typeof answer === "function" ? answer() : answer;
      },
      poll_desktop_auth: () => {
        const answer = cases[current][2];
        return typeof answer === "function" ? answer() : answer;
      },
    });
    await view.waitState("signed-out");
    for (const [what, , , text, opened] of cases) {
      const before = (await view.opened()).length;
      await view.connectButton().click();
      await view.run(5_000);
      await view.page.getByRole("alert").filter({ hasText: text }).waitFor();
      assert.equal(await view.state(), "signed-out", what);
      assert.equal((await view.opened()).length - before, opened ? 1 : 0, what);
      // A poll's failure ends the flow at once and keeps the code on screen.
      assert.equal(await view.page.locator(".signin-user-code").count(), opened ? 1 : 0, what);
      current += 1;
    }
    assert.equal(await view.count("poll_desktop_auth"), 2);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a first read signed in without a token signs out with the check's text; a retry then signs in", async () => {
    let reads = 0;
    const view = await openSignIn({
      refresh_desktop_session: () => (++reads === 1 ? { authenticated: true, accessToken: "" } : signedIn("tok", null)),
    });
    await view.page.getByRole("alert").filter({ hasText: "无法检查登录状态" }).waitFor();
    assert.equal(await view.state(), "signed-out");
    await view.page.getByRole("button", { name: "重试登录检查" }).click();
    await view.waitState("signed-in");
    assert.deepEqual(
      (await view.callsOf("refresh_desktop_session")).map((call) => call.args),
      [{ apiOrigin: API }, { apiOrigin: API }],
    );
    await view.close();
  });
});
