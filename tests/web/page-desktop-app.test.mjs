// The main window's page as built (build-test/web-dist) in Chromium: permission onboarding,
// then sign-in, then the signed-in toolbar whose account request reaches the fake service with
// the access token, then sign-out. The back end's commands are answered here; the page's HTTP
// goes to the fake service as the host's HTTP service would send it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { pauseClock, startHarness } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";

// The test build's API origin; its requests are sent to this run's service instead.
const BUILD_API = "http://127.0.0.1:3000";
const START = Date.UTC(2026, 0, 5, 9, 0, 0);

let service;
let harness;
before(async () => {
  service = await startFakeService({ port: 0 });
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
  await service?.close();
});

function redirectedHttp() {
  const http = hostHttp([service.url]);
  return {
    ...http,
    "plugin:http|fetch": (args) => http["plugin:http|fetch"]({ ...args, url: args.url.replace(BUILD_API, service.url) }),
  };
}


describe("the main window's provisional flow", () => {
  test("onboarding, sign-in, the signed-in toolbar with the account, sign-out", async () => {
    service.reset();
    const access = issueAccessToken(service);
    let microphone = "missing";
    let approved = false;
    const session = () =>
      approved
        ? { authenticated: true, accessToken: access.accessToken, accessTokenExpiresAt: access.accessTokenExpiresAt, sessionExpiresAt: null }
        : { authenticated: false, accessToken: null, accessTokenExpiresAt: null, sessionExpiresAt: null };
    const view = await harness.openPage({
      beforeLoad: async (page) => {
        await pauseClock(page, START);
      },
      host: {
        ...redirectedHttp(),
        get_onboarding_permissions: () => ({ platform: "linux", microphone, systemAudio: "notRequired", screenRecording: "notRequired" }),
        request_onboarding_permission: () => null,
        refresh_desktop_session: session,
        begin_desktop_auth: () => ({
          deviceCode: "dc",
          userCode: "WXYZ-2345",
          verificationUri: `${BUILD_API}/en/desktop/device`,
          expiresIn: 600,
          interval: 5,
        }),
        poll_desktop_auth: session,
        clear_desktop_session: () => {
          approved = false;
          return null;
        },
        "plugin:opener|open_url": () => null,
        "plugin:app|version": () => "0.1.17",
        "plugin:updater|check": () => null,
      },
    });
    const { page } = view;
    const calls = async (name) => (await view.calls()).filter((call) => call.name === name).map((call) => call.args);

    await page.getByRole("heading", { name: "先完成授权，再登录" }).waitFor();
    // Before the first report every row has its (disabled) button: the microphone's is meant.
    await page.locator(".permission-row", { hasText: "麦克风" }).getByRole("button", { name: "去授权" }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("get_onboarding_permissions").length === 2);
    assert.deepEqual(await calls("request_onboarding_permission"), [{ permission: "microphone" }]);
    microphone = "granted";
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));

    const connect = page.getByRole("button", { name: "登录并开始使用" });
    await connect.waitFor();
    assert.deepEqual(await calls("refresh_desktop_session"), [{ apiOrigin: BUILD_API }]);
    await connect.click();
    await page.getByText("WXYZ-2345").waitFor();
    assert.deepEqual(await calls("plugin:opener|open_url"), [{ url: `${BUILD_API}/zh/desktop/device` }]);
    approved = true;
    await page.clock.runFor(5_000);
    // Signed in: the account loads on the next turn of the (paused) clock.
    await page.locator(".float-account").waitFor();
    await page.clock.runFor(100);
    await page.locator(".float-account", { hasText: "Test User" }).waitFor();
    const account = service.log().find((entry) => entry.path === "/api/desktop/account");
    assert.equal(account.headers.authorization, `Bearer ${access.accessToken}`);

    await page.getByRole("button", { name: "退出登录" }).click();
    await connect.waitFor();
    assert.equal((await calls("clear_desktop_session")).length, 1);
    assert.deepEqual(await calls("plugin:window|set_size"), [], "the window keeps its shape");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("the onboarding screen's quit button exits with code 0, once", async () => {
    const view = await harness.openPage({
      locale: "en-US",
      host: {
        get_onboarding_permissions: () => ({ platform: "windows", microphone: "missing", systemAudio: "notRequired", screenRecording: "notRequired" }),
        "plugin:app|version": () => "0.1.17",
        "plugin:updater|check": () => null,
        // The exit ends the page; here it never answers.
        "plugin:process|exit": () => new Promise(() => {}),
      },
    });
    const { page } = view;
    await page.getByText("Enable “Microphone access” and “Let desktop apps access your microphone”.").waitFor();
    await page.getByRole("button", { name: "Quit app" }).click();
    await page.getByRole("button", { name: "Quit app" }).click();
    const exits = (await view.calls()).filter((call) => call.name === "plugin:process|exit");
    assert.deepEqual(exits.map((call) => call.args), [{ code: 0 }]);
    await view.close();
  });
});
