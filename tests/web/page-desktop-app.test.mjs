// The main window's page as built (build-test/web-dist) in Chromium, the root component on the
// real hooks: permission onboarding, the sign-in screen, the floating toolbar, a screenshot
// captured and solved, the budget warning that sends the listen action to the budget page,
// quitting during a recording and a refused exit, a linked phone's commands run by the root's
// own actions. The back end's commands and the window are answered here
// (tests/web/overlay-host.mjs); the page's HTTP and websockets go to the fake service and its
// relay as the host's services would send them; werift plays the phone (tests/web/phone.mjs),
// over WebRTC on the loopback (run inside `unshare -n`; the test build has no STUN server).
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { forgetAccessTokens, issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { BUILD_API, CAPTURED, GRANTED, openDesktopApp, signedIn } from "./desktop-app.mjs";
import { pauseClock, startHarness, until } from "./harness.mjs";
import { connectPhone } from "./phone.mjs";

const START = Date.UTC(2026, 0, 5, 9, 0, 0);

let service;
let harness;
const opened = [];
before(async () => {
  service = await startFakeService({ port: 0, relayPort: 0 });
  harness = await startHarness({ args: ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"] });
});
after(async () => {
  // A phone left open would keep this process alive.
  while (opened.length) await opened.pop().close();
  await harness?.close();
  await service?.close();
});
beforeEach(async () => {
  while (opened.length) await opened.pop().close();
  service.reset();
  service.state.relay.origin = harness.origin;
});

/** The app with every command it calls answered; `host` adds or replaces handlers. */
async function openApp(options = {}) {
  const app = await openDesktopApp(harness, service, options);
  const handle = {
    ...app,
    names: async () => (await app.calls()).map((call) => call.name),
    press: (accelerator) =>
      app.push(app.fake.registered.get(accelerator), { shortcut: accelerator, id: 1, state: "Pressed" }),
  };
  opened.push(handle);
  return handle;
}

const toolbarShown = (app) => app.page.locator(".float-toolbar .float-capture").waitFor();

/**
 * Starts a recording with the toolbar's button. The first click may come before the budget
 * has loaded: it opens the budget page, whose start button waits for the estimate.
 */
async function startRecording(page) {
  await page.locator(".float-record").click();
  await page.locator(".float-recording, .budget-start").first().waitFor();
  if (await page.locator(".budget-start").count()) await page.locator(".budget-start").click();
}

describe("the main window from onboarding to the floating toolbar", () => {
  test("onboarding, the loading overlay, sign-in, the toolbar; the window framed, then floating", async () => {
    const access = issueAccessToken(service);
    let microphone = "missing";
    let approved = false;
    let releaseCheck;
    const firstCheck = new Promise((resolve) => {
      releaseCheck = resolve;
    });
    const session = () =>
      approved
        ? signedIn(access)()
        : { authenticated: false, accessToken: null, accessTokenExpiresAt: null, sessionExpiresAt: null };
    const app = await openApp({
      beforeLoad: (page) => pauseClock(page, START),
      host: {
        get_onboarding_permissions: () => ({ ...GRANTED, microphone }),
        request_onboarding_permission: () => null,
        refresh_desktop_session: async () => {
          await firstCheck;
          return session();
        },
        begin_desktop_auth: () => ({
          deviceCode: "dc",
          userCode: "WXYZ-2345",
          verificationUri: `${BUILD_API}/en/desktop/device`,
          expiresIn: 600,
          interval: 5,
        }),
        poll_desktop_auth: session,
        "plugin:opener|open_url": () => null,
      },
    });
    const { page, fake } = app;

    await page.getByRole("heading", { name: "先完成授权，再登录" }).waitFor();
    await until("the framed window", () => fake.window.decorated && fake.window.width === 1180 && !fake.window.onTop);
    assert.deepEqual(await app.callsOf("set_interface_language"), [{ language: "zh" }]);
    // Before the first report every row has its (disabled) button: the microphone's is meant.
    await page.locator(".permission-row", { hasText: "麦克风" }).getByRole("button", { name: "去授权" }).click();
    microphone = "granted";
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));

    // Onboarding is done; while the sign-in state loads the window stays where it is.
    await page.locator(".floating-shell .float-loading").waitFor();
    const framedCalls = (await app.names()).filter((name) => name === "plugin:window|set_size").length;
    fake.window.x = 333;
    releaseCheck();
    const connect = page.getByRole("button", { name: "登录并开始使用" });
    await connect.waitFor();
    await connect.click();
    await page.getByText("WXYZ-2345").waitFor();
    approved = true;
    await page.clock.runFor(5_000);

    await toolbarShown(app);
    await until("the toolbar's frame", () => !fake.window.decorated && fake.window.onTop && fake.window.width < 500 && fake.window.height < 200);
    const sizes = (await app.names()).filter((name) => name === "plugin:window|set_size").length;
    assert.ok(sizes > framedCalls, "the window was sized for the toolbar");
    const account = service.log().find((entry) => entry.path === "/api/desktop/account");
    assert.equal(account.headers.authorization, `Bearer ${access.accessToken}`);
    assert.deepEqual(app.errors, []);
  });
});

describe("the signed-in overlay", () => {
  test("a capture hides the window first, is queued, solved by the toolbar, and the balance is read again", async () => {
    const app = await openApp();
    const { page, fake } = app;
    await toolbarShown(app);
    await until("the toolbar's frame", () => fake.window.width < 700);
    const narrow = fake.window.width;
    await page.locator(".float-capture").click();
    await page.locator(".screenshot-thumbnail").waitFor();
    const names = await app.names();
    const order = ["plugin:window|hide", "capture_screenshot", "plugin:window|show", "plugin:window|set_focus"].map((name) =>
      names.indexOf(name),
    );
    assert.ok(order.every((index, i) => index >= 0 && (i === 0 || index > order[i - 1])), `in order: ${order}`);
    assert.deepEqual(await app.callsOf("capture_screenshot"), [{ displayId: 7, region: false }]);

    const balance = service.state.account.remainingCredits;
    const accountReads = () => service.log().filter((entry) => entry.path === "/api/desktop/account").length;
    const readsBefore = accountReads();
    await page.locator(".float-solve").click();
    const answer = page.locator(".float-answer-markdown");
    await answer.waitFor();
    assert.match(await answer.textContent(), /solve/);
    const [solve] = service.log().filter((entry) => entry.path === "/api/interviews/screenshot");
    assert.deepEqual(JSON.parse(solve.body).images, [CAPTURED]);
    assert.ok(service.state.account.remainingCredits < balance);
    await until("the balance read again", () => accountReads() > readsBefore);
    // The screenshot answer's panel is 768 by 680 CSS pixels (wider only to stay under a wider
    // toolbar, as a busy machine may catch it with a status shown), and the window grew to hold it.
    const panel = () =>
      page.evaluate(() => {
        const box = document.querySelector(".float-answer-surface").getBoundingClientRect();
        const bar = Math.ceil(document.querySelector(".float-toolbar").getBoundingClientRect().width);
        const arranged = document.documentElement.dataset.floatArranged === "true";
        const fits = arranged && box.width === Math.max(768, bar) && box.height === 680;
        return { fits, seen: `${box.width}x${box.height}, toolbar ${bar}${arranged ? "" : ", not arranged"}` };
      });
    let seen = "";
    await until("the answer's panel", async () => {
      const now = await panel();
      seen = now.seen;
      return now.fits;
    }).catch((error) => {
      throw new Error(`${error.message}; the panel was ${seen}`);
    });
    await until("the answer's frame", () => fake.window.width > narrow && fake.window.height > 680);

    // The settings page of the queue: the same image, with the cropper.
    await page.locator(".float-settings-trigger").click();
    await page.locator(".desktop-settings-root").waitFor();
    await page.getByRole("button", { name: "高级设置", exact: true }).click();
    await page.getByRole("button", { name: "截图预览与导入" }).click();
    await page.getByRole("region", { name: "截图解题" }).waitFor();
    assert.equal(await page.locator(".screenshot-count").textContent(), "1 / 5");
    assert.deepEqual(app.errors, []);
  });

  test("a budget warning shows its notice and sends the listen action to the budget page", async () => {
    service.state.account.remainingCredits = 50;
    const app = await openApp();
    const { page } = app;
    await toolbarShown(app);
    await page.locator(".budget-notice").waitFor();
    await page.locator(".float-record").click();
    await page.locator(".budget-panel").waitFor();
    assert.deepEqual(await app.callsOf("start_capture"), []);
  });

  test("quit during a recording: one exit, after the stop has finished the interview", async () => {
    let exitedAfter = null;
    const app = await openApp({
      host: {
        // The exit ends the page; here it never answers.
        "plugin:process|exit": () => {
          exitedAfter ??= service.log().map((entry) => `${entry.method} ${entry.path}`);
          return new Promise(() => {});
        },
      },
    });
    const { page } = app;
    // The interviewer's question as soon as the relay is online: its upload shows that the
    // interview record is in place.
    service.state.relay.script = [{ atMs: 0, channel: 1, text: "Tell me about a project you led.", final: true, speech: true }];
    await toolbarShown(app);
    await startRecording(page);
    await until("the question uploaded", () => service.log().some((entry) => /\/transcript$/.test(entry.path)));

    await until("the quit shortcut", () => app.fake.registered.has("CommandOrControl+Q"));
    const stopsBefore = (await app.callsOf("stop_capture")).length;
    await app.press("CommandOrControl+Q");
    await app.press("CommandOrControl+Q");
    await until("the exit", async () => (await app.callsOf("plugin:process|exit")).length > 0);
    assert.deepEqual(await app.callsOf("plugin:process|exit"), [{ code: 0 }]);
    assert.ok(exitedAfter.some((line) => /^POST \/api\/interviews\/.+\/finish$/.test(line)), exitedAfter.join("\n"));
    assert.equal((await app.callsOf("stop_capture")).length - stopsBefore, 1, "one stop");
  });

  test("quit while the device stop never answers: the exit comes once the 10 s limit has passed", async () => {
    const app = await openApp({
      beforeLoad: (page) => page.clock.install(),
      host: {
        stop_capture: () => new Promise(() => {}),
        "plugin:process|exit": () => new Promise(() => {}),
      },
    });
    const { page } = app;
    await toolbarShown(app);
    await startRecording(page);
    await page.locator(".float-recording").waitFor();
    await until("the relay online", () => service.relay.connections().some((entry) => entry.status === "accepted"));
    await until("the quit shortcut", () => app.fake.registered.has("CommandOrControl+Q"));
    // From here the page's time moves only as the test says.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    await app.press("CommandOrControl+Q");
    await until("the device stop asked for", async () => (await app.callsOf("stop_capture")).length > 0);
    await page.clock.runFor(9_999);
    assert.deepEqual(await app.callsOf("plugin:process|exit"), []);
    await page.clock.runFor(1);
    await until("the exit", async () => (await app.callsOf("plugin:process|exit")).length > 0);
    assert.deepEqual(await app.callsOf("plugin:process|exit"), [{ code: 0 }]);
  });

  test("a refused exit shows its text and quitting may be tried again", async () => {
    let refusals = 0;
    const app = await openApp({
      locale: "en-US",
      host: {
        "plugin:process|exit": () => {
          refusals += 1;
          throw "process control denied";
        },
      },
    });
    const { page } = app;
    await toolbarShown(app);
    await until("the quit shortcut", () => app.fake.registered.has("CommandOrControl+Q"));
    await app.press("CommandOrControl+Q");
    await page.getByText("Unable to quit: process control denied").waitFor();
    await app.press("CommandOrControl+Q");
    await until("a second try", () => refusals === 2);
  });
  test("sign-out: it ends the phone link at once; a refused clear keeps the overlay and the user's fields; a sign-out that succeeds clears them", async () => {
    let refuse = true;
    const app = await openApp({
      beforeLoad: (page) =>
        page.addInitScript(() => {
          if (sessionStorage.getItem("seeded")) return;
          sessionStorage.setItem("seeded", "1");
          localStorage.setItem("cv-answer-preferences-v1", JSON.stringify({ extraRequirements: "Be brief", hotwords: ["Kubernetes"] }));
        }),
      host: {
        clear_desktop_session: () => {
          if (refuse) throw "credential store locked";
          return null;
        },
      },
    });
    const { page } = app;
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("cv-answer-preferences-v1")));
    const signals = (action) =>
      service
        .log()
        .filter((entry) => entry.method === "POST" && entry.path === "/api/desktop/link")
        .map((entry) => JSON.parse(entry.body))
        .filter((signal) => signal.action === action);
    await toolbarShown(app);
    // A recording with the interviewer's question and its answer on show.
    service.state.relay.script = [{ atMs: 0, channel: 1, text: "Tell me about a project you led.", final: true, speech: true }];
    await startRecording(page);
    const transcript = page.locator(".float-transcript-line");
    const answer = page.locator(".float-answer-scroll").getByText("Start with the trade-offs.", { exact: false });
    await transcript.first().waitFor();
    await answer.waitFor();
    await page.locator(".float-pair").click();
    const [prepare] = await until("the link prepared", () => signals("prepare").length > 0 && signals("prepare"));
    await page.locator(".float-settings-trigger").click();
    await page.locator(".float-settings-trigger").click();
    await page.locator(".desktop-settings-root").getByRole("button", { name: "退出登录" }).click();
    await until("the refused clear", async () => (await app.callsOf("clear_desktop_session")).length === 1);
    // The token is the same, so only the sign-out itself can have ended the link.
    await until("the link closed", () => signals("close").some((signal) => signal.id === prepare.id));
    // Still signed in: the overlay shows the failure once the panel is closed.
    await page.locator(".float-settings-trigger").click();
    await page.getByText("credential store locked").waitFor();
    await toolbarShown(app);
    // The sign-out has stopped the recording and reset the live view before the clear.
    assert.deepEqual([await transcript.count(), await answer.count()], [0, 0]);
    assert.deepEqual([(await stored()).extraRequirements, (await stored()).hotwords], ["Be brief", ["Kubernetes"]]);

    refuse = false;
    await page.locator(".float-settings-trigger").click();
    await page.locator(".desktop-settings-root").getByRole("button", { name: "退出登录" }).click();
    await page.locator(".signin-connect").waitFor();
    await until("the fields cleared", async () => (await stored()).extraRequirements === "");
    assert.deepEqual((await stored()).hotwords, []);
    assert.equal((await app.callsOf("clear_desktop_session")).length, 2);
  });

  test("sign-out while the last upload hangs: the panel shows the saving, and at the 10 s limit the finish goes out before the sign-out", async () => {
    let finishedFirst = null;
    const finishes = () => service.log().filter((entry) => /^\/api\/interviews\/.+\/finish$/.test(entry.path));
    const app = await openApp({
      beforeLoad: (page) => page.clock.install(),
      host: {
        clear_desktop_session: () => {
          finishedFirst ??= finishes().length === 1;
          return null;
        },
      },
    });
    const { page } = app;
    service.state.relay.script = [{ atMs: 0, channel: 1, text: "Tell me about a project you led.", final: true, speech: true }];
    service.setRoute("POST", "/api/interviews/:id/transcript", { hang: true });
    await toolbarShown(app);
    await startRecording(page);
    await until("the upload under way", () => service.log().some((entry) => /\/transcript$/.test(entry.path)));
    // From here the page's time moves only as the test says.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    await page.locator(".float-settings-trigger").click();
    await page.locator(".desktop-settings-root").getByRole("button", { name: "退出登录" }).click();
    await page.getByText("正在保存面试记录…").waitFor();
    await page.clock.runFor(9_999);
    assert.deepEqual([finishes().length, await app.callsOf("clear_desktop_session")], [0, []]);
    await page.clock.runFor(1);
    await page.locator(".signin-connect").waitFor();
    assert.equal(finishedFirst, true);
  });

  // The service forgets the sign-in's access token (it restarted) while the relay is away: the
  // reconnection's token request meets 401, and the page asks the back end to renew once.
  for (const renews of [true, false]) {
    const name = renews
      ? "a reconnection answered 401 renews the sign-in once and goes on with the new token"
      : "a reconnection answered 401 with a renewal the back end refuses: the expired text, no more reconnects, the transcript kept";
    test(name, async () => {
      const first = issueAccessToken(service);
      const sessions = [signedIn(first)()];
      let reads = 0;
      const app = await openApp({
        beforeLoad: (page) => page.clock.install(),
        host: {
          // The first read signs in; a renewal gets a new token, or a session the service refused.
          refresh_desktop_session: () => {
            reads += 1;
            if (reads === 1) return sessions[0];
            if (!renews) return { authenticated: false, accessToken: null, accessTokenExpiresAt: null, sessionExpiresAt: null };
            sessions.push(signedIn(issueAccessToken(service))());
            return sessions.at(-1);
          },
        },
      });
      const { page } = app;
      const tokenRequests = () => service.log().filter((entry) => entry.path === "/api/interviews/realtime-transcription-token");
      service.state.relay.script = [{ atMs: 0, channel: 1, text: "Tell me about a project you led.", final: true, speech: true }];
      await toolbarShown(app);
      await startRecording(page);
      const transcript = page.locator(".float-transcript-line");
      await transcript.first().waitFor();
      await until("the question stored", () => service.state.interviews.at(-1)?.transcript.length === 1);
      const asked = tokenRequests().length;
      const renewalsBefore = (await app.callsOf("refresh_desktop_session")).length;
      forgetAccessTokens(service);
      service.relay.close(1011, "", undefined, true);

      if (renews) {
        await until("the second relay connection", () => service.relay.connections().filter((entry) => entry.status === "accepted").length === 2);
        const [refused, renewed] = tokenRequests().slice(asked);
        assert.deepEqual(
          [refused.headers.authorization, renewed.headers.authorization],
          [`Bearer ${first.accessToken}`, `Bearer ${sessions.at(-1).accessToken}`],
        );
        assert.equal(tokenRequests().length - asked, 2);
        await until("the error cleared", async () => (await page.locator(".float-error").count()) === 0);
      } else {
        await page.locator(".float-error").getByText("登录状态已过期，请重新连接账号。").waitFor();
        // Past every reconnect delay there would be: no further token request.
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
        await page.clock.runFor(30_000);
        await assert.rejects(
          service.waitForRequest((entry) => entry.path === "/api/interviews/realtime-transcription-token" && tokenRequests().length > asked + 1, 1_000),
        );
        assert.equal(tokenRequests().length - asked, 1);
        assert.equal(service.relay.connections().filter((entry) => entry.status === "accepted").length, 1);
        assert.equal(await page.locator(".signin-connect").count(), 0);
      }
      assert.equal((await app.callsOf("refresh_desktop_session")).length - renewalsBefore, 1, "one renewal");
      assert.equal(await transcript.count(), 1);
    });
  }

  test("the language page switches the interface and tells the tray", async () => {
    const app = await openApp();
    const { page } = app;
    await toolbarShown(app);
    await page.locator(".float-settings-trigger").click();
    await page.getByRole("button", { name: "语言设置" }).click();
    await page.getByLabel("界面语言").selectOption("en");
    await page.getByText("Recognition language").waitFor();
    await until("the tray's language", async () =>
      (await app.callsOf("set_interface_language")).some((args) => args.language === "en"));
  });
});

describe("a linked phone's commands", () => {
  test("capture and solve run the desktop's own actions: a failure is rejected with the desktop's text, a success dispatched", async () => {
    let captureRefusal = "显示屏已断开，请重新选择。";
    const app = await openApp({
      host: {
        capture_screenshot: () => {
          if (captureRefusal) throw captureRefusal;
          return CAPTURED;
        },
      },
    });
    const { page } = app;
    await toolbarShown(app);
    await page.locator(".float-pair").click();
    const address = page.locator(".device-link-url");
    await address.waitFor();
    const phone = await connectPhone(service.url, await address.inputValue());
    opened.push({ close: async () => phone.close() });
    await phone.opened;

    const receipt = async (sequence, command) => {
      phone.command(sequence, command);
      const { status, message } = await until(`receipt ${sequence}`, () => phone.receipts.find((r) => r.sequence === sequence));
      return [status, message];
    };
    // The next command waits for the snapshot that shows the desktop idle with its queue.
    const idleWith = (screenshots) =>
      until(`the desktop idle with ${screenshots} screenshots`, () => {
        const desktop = phone.latest()?.snapshot.desktop;
        return desktop && !desktop.busy && desktop.screenshotCount === screenshots;
      });

    assert.deepEqual(await receipt(1, { action: "capture" }), ["rejected", "显示屏已断开，请重新选择。"]);
    captureRefusal = "";
    await idleWith(0);
    assert.deepEqual(await receipt(2, { action: "capture" }), ["dispatched", ""]);
    assert.deepEqual(await app.callsOf("capture_screenshot"), [{ displayId: 7, region: false }, { displayId: 7, region: false }]);

    await idleWith(1);
    service.state.screenshot.status = 422;
    assert.deepEqual(await receipt(3, { action: "solve" }), ["rejected", "无法识别题目，请重新截取清晰图片。"]);
    service.state.screenshot.status = null;
    await idleWith(1);
    assert.deepEqual(await receipt(4, { action: "solve" }), ["dispatched", ""]);
    assert.match(await page.locator(".float-answer-markdown").textContent(), /solve/);
    assert.deepEqual(app.errors, []);
  });
});
