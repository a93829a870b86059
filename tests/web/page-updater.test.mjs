// The self-update in Chromium on the real hook and widget (fixtures/signin, "?view=update"),
// the clock under the test's control and the host's updater answered here. The fixture's
// `window.__signIn.setBusy` stands for a recording starting and ending (`canInstall`).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { buildFixture, deferred, pauseClock, startHarness } from "./harness.mjs";

const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const NOT_NOW = "请先完成当前操作，再安装更新。";

let harness;
let fixture;

before(async () => {
  fixture = await buildFixture("signin");
  harness = await startHarness({ root: fixture.outDir });
});
after(async () => {
  await harness?.close();
  await fixture?.remove();
});


const found = (rid, fields = {}) => ({
  rid,
  currentVersion: "0.1.17",
  version: "0.2.0",
  date: "2026-01-04T00:00:00Z",
  body: "Faster answers",
  rawJson: {},
  ...fields,
});

/**
 * Opens the updater view with the clock paused at START. `updater` answers the host's
 * commands: check, download (a deferred the test settles after pushing events), install,
 * restart; each a value or a function of the arguments.
 */
async function openUpdater(updater, { attempt } = {}) {
  const downloads = [];
  const answer = (name, fallback) => (args) => {
    const handler = updater[name] ?? fallback;
    return typeof handler === "function" ? handler(args) : handler;
  };
  const view = await harness.openPage({
    path: "/?view=update",
    beforeLoad: async (page) => {
      if (attempt) await page.addInitScript((version) => localStorage.setItem("cvn.desktop.update-attempt", version), attempt);
      await pauseClock(page, START);
    },
    host: {
      "plugin:app|version": answer("version", "0.1.17"),
      "plugin:updater|check": answer("check", null),
      "plugin:updater|download": (args) => {
        const pending = deferred();
        downloads.push({ channel: args.onEvent.__cvnChannel, ...pending });
        return pending.promise;
      },
      "plugin:updater|install": answer("install", null),
      "plugin:resources|close": () => null,
      "plugin:process|restart": answer("restart", null),
    },
  });
  const { page } = view;
  const count = async (name) => (await view.calls()).filter((call) => call.name === `plugin:${name}`).length;
  const button = page.locator(".desktop-update button");
  return {
    ...view,
    count,
    button,
    label: () => button.innerText(),
    waitLabel: (text) => page.waitForFunction((t) => document.querySelector(".desktop-update button")?.textContent === t, text),
    waitCalls: (name, n) => page.waitForFunction(([c, k]) => window.__CVN_FAKE__.callsOf(`plugin:${c}`).length >= k, [name, n]),
    errorText: () => page.locator(".desktop-update .error").innerText(),
    run: (ms) => page.clock.runFor(ms),
    setBusy: (busy) => page.evaluate((b) => window.__signIn.setBusy(b), busy),
    /** The n-th download (from 1) once it has been asked for. */
    download: async (n) => {
      await page.waitForFunction((k) => window.__CVN_FAKE__.callsOf("plugin:updater|download").length >= k, n);
      return downloads[n - 1];
    },
    attempt: () => page.evaluate(() => localStorage.getItem("cvn.desktop.update-attempt")),
  };
}

async function finishDownload(view, download, events = [{ event: "Started", data: { contentLength: null } }]) {
  for (const event of [...events, { event: "Finished" }]) await view.push(download.channel, event);
  download.resolve(null);
}

describe("self-update in the browser", () => {
  test("the first check installs a package without a size: …, then 100%, then the restart", async () => {
    const view = await openUpdater({ check: found(1) });
    await view.waitLabel("检查更新");
    await view.page.locator(".desktop-update-status", { hasText: "当前版本 0.1.17" }).waitFor();
    await view.run(499);
    assert.equal(await view.count("updater|check"), 0);
    await view.run(1);
    const download = await view.download(1);
    assert.deepEqual((await view.calls()).find((call) => call.name === "plugin:updater|check").args, { timeout: 10000 });
    await view.push(download.channel, { event: "Started", data: { contentLength: null } });
    await view.waitLabel("自动更新中…");
    await view.push(download.channel, { event: "Progress", data: { chunkLength: 4096 } });
    await view.push(download.channel, { event: "Progress", data: { chunkLength: 4096 } });
    assert.equal(await view.label(), "自动更新中…");
    assert.equal(await view.button.isDisabled(), true);
    await view.push(download.channel, { event: "Finished" });
    await view.waitLabel("自动更新中 100%");
    download.resolve(null);
    await view.waitCalls("process|restart", 1);
    assert.equal(await view.count("updater|install"), 1);
    assert.equal(await view.attempt(), "0.2.0", "the version being installed is remembered");
    assert.equal(await view.label(), "自动更新中 100%");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("not now: found while busy, announced with the message, installed by the button once idle", async () => {
    const view = await openUpdater({ check: found(1) });
    await view.setBusy(true);
    await view.run(500);
    await view.waitLabel("更新到 0.2.0");
    assert.equal(await view.errorText(), NOT_NOW);
    assert.equal(await view.page.locator(".desktop-update-notes").innerText(), "Faster answers");
    assert.equal(await view.count("updater|download"), 0);
    await view.setBusy(false);
    await view.button.click();
    await finishDownload(view, await view.download(1), [{ event: "Started", data: { contentLength: 100 } }]);
    await view.waitCalls("process|restart", 1);
    await view.close();
  });

  test("a recording that starts during the download abandons the install; one during the install delays the restart", async () => {
    const install = deferred();
    const view = await openUpdater({ check: found(1), install: () => install.promise });
    await view.run(500);
    const first = await view.download(1);
    await view.setBusy(true);
    await finishDownload(view, first);
    await view.waitLabel("更新到 0.2.0");
    assert.equal(await view.errorText(), NOT_NOW);
    assert.equal(await view.count("updater|install"), 0);

    await view.setBusy(false);
    await view.button.click();
    // A later install downloads the package again.
    await finishDownload(view, await view.download(2));
    await view.waitCalls("updater|install", 1);
    await view.setBusy(true);
    install.resolve(null);
    await view.run(60_000);
    assert.equal(await view.count("process|restart"), 0, "the restart waits while the user is busy");
    assert.equal(await view.label(), "自动更新中 100%");
    await view.setBusy(false);
    await view.waitCalls("process|restart", 1);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("two quick clicks make one check", async () => {
    const view = await openUpdater({ check: null, version: () => {
      throw "version unavailable";
    } });
    await view.run(500);
    assert.equal(await view.page.locator(".desktop-update-status span").innerText(), "桌面版");
    await view.waitLabel("已是最新版本");
    await view.page.evaluate(() => {
      const button = document.querySelector(".desktop-update button");
      button.click();
      button.click();
    });
    await view.waitLabel("已是最新版本");
    assert.equal(await view.count("updater|check"), 2);
    await view.close();
  });

  test("no update host: the first check's text; later silent checks clear it; the periodic and online checks run", async () => {
    let reachable = false;
    const view = await openUpdater({
      check: () => {
        if (!reachable) throw "error sending request for url (http://127.0.0.1:3000/desktop/latest-linux.json)";
        return null;
      },
    });
    await view.run(500);
    await view.waitLabel("重新检查更新");
    assert.equal(await view.errorText(), "error sending request for url (http://127.0.0.1:3000/desktop/latest-linux.json)");
    await view.run(29_500);
    await view.waitCalls("updater|check", 2);
    await view.page.locator(".desktop-update .error").waitFor({ state: "detached" });
    assert.equal(await view.label(), "重新检查更新", "a failed silent check keeps the label");
    await view.run(3_600_000 - 30_000);
    await view.waitCalls("updater|check", 3);
    reachable = true;
    await view.page.evaluate(() => window.dispatchEvent(new Event("online")));
    await view.waitLabel("已是最新版本");
    assert.equal(await view.count("updater|check"), 4);
    assert.deepEqual(view.errors, [], "no unhandled rejection");
    await view.close();
  });

  test("answers that are not what they must be: the Part's texts and nothing installed", async () => {
    for (const [what, check, events, text] of [
      ["a version that is not semantic", found(3, { version: "2026.1" }), null, "暂时无法检查更新"],
      ["notes that are not text", found(3, { body: { zh: "更快" } }), null, "暂时无法检查更新"],
      ["a size that is not a number", found(3), [{ event: "Started", data: { contentLength: "NaN" } }], "更新安装失败"],
      ["a negative chunk", found(3), [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: -10 } }], "更新安装失败"],
    ]) {
      const view = await openUpdater({ check });
      await view.run(500);
      if (events) await finishDownload(view, await view.download(1), events);
      await view.page.locator(".desktop-update .error", { hasText: text }).waitFor();
      assert.equal(await view.count("updater|install"), 0, what);
      assert.equal(await view.count("process|restart"), 0, what);
      if (!events) {
        assert.equal(await view.label(), "重新检查更新", what);
        const released = (await view.calls()).filter((call) => call.name === "plugin:resources|close");
        assert.deepEqual(released.map((call) => call.args), [{ rid: 3 }], `${what}: the refused handle is released`);
      } else {
        assert.equal(await view.label(), "更新到 0.2.0", what);
      }
      assert.deepEqual(view.errors, [], what);
      await view.close();
    }
  });

  test("a version that was installed and still does not run is announced, not installed by itself again", async () => {
    const view = await openUpdater({ check: found(1) }, { attempt: "0.2.0" });
    await view.run(500);
    await view.waitLabel("更新到 0.2.0");
    await view.run(60_000);
    assert.equal(await view.count("updater|download"), 0);
    assert.equal(await view.page.locator(".desktop-update .error").count(), 0);
    await view.button.click();
    await finishDownload(view, await view.download(1));
    await view.waitCalls("process|restart", 1);
    await view.close();
  });

  test("a failed restart after a good install offers only the restart", async () => {
    let restarts = 0;
    const view = await openUpdater({
      check: found(1),
      restart: () => {
        restarts += 1;
        if (restarts === 1) throw "restart refused";
        return null;
      },
    });
    await view.run(500);
    await finishDownload(view, await view.download(1));
    await view.waitLabel("更新到 0.2.0");
    assert.equal(await view.errorText(), "restart refused");
    // Neither the hourly check nor the button downloads or installs again.
    await view.run(3_600_000);
    await view.button.click();
    await view.waitCalls("process|restart", 2);
    assert.equal(await view.count("updater|download"), 1);
    assert.equal(await view.count("updater|install"), 1);
    assert.equal(await view.count("updater|check"), 1);
    await view.close();
  });
});
