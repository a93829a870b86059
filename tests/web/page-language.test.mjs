// The interface language in the production build: read once at load, and followed across
// windows of the same origin through the storage event.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";

const KEY = "cvn.desktop.ui-language";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

// Permissions in place and a first sign-in read that never ends: the connecting overlay.
const LOADING = {
  get_onboarding_permissions: () => ({ platform: "linux", microphone: "granted", systemAudio: "notRequired", screenRecording: "notRequired" }),
  refresh_desktop_session: () => new Promise(() => {}),
};

const status = (page) => page.locator(".float-loading");
const lang = (page) => page.evaluate(() => document.documentElement.lang);

async function shows(page, text, language) {
  await page.waitForFunction(
    ([wanted, code]) =>
      document.querySelector(".float-loading")?.textContent === wanted && document.documentElement.lang === code,
    [text, language],
  );
}

describe("interface language", () => {
  test("a write by another window switches this one without a reload, both ways", async () => {
    const view = await harness.openPage({ locale: "zh-CN", host: LOADING });
    await shows(view.page, "正在连接账户…", "zh");
    const other = await view.context.newPage();
    await other.goto(view.page.url(), { waitUntil: "load" });

    await other.evaluate((key) => localStorage.setItem(key, "en"), KEY);
    await shows(view.page, "Connecting your account…", "en");
    await other.evaluate((key) => localStorage.setItem(key, "zh"), KEY);
    await shows(view.page, "正在连接账户…", "zh");
    // Values other than "zh" and "en" are ignored.
    await other.evaluate((key) => localStorage.setItem(key, "EN"), KEY);
    await view.page.waitForTimeout(100);
    assert.equal(await status(view.page).textContent(), "正在连接账户…");
    assert.equal(await lang(view.page), "zh");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("the stored language wins at load; an unknown value leaves it to the browser", async () => {
    for (const [stored, locale, text, code] of [
      ["en", "zh-CN", "Connecting your account…", "en"],
      ["zh", "en-US", "正在连接账户…", "zh"],
      ["english", "zh-TW", "正在连接账户…", "zh"],
      ["EN", "de-DE", "Connecting your account…", "en"],
    ]) {
      const view = await harness.openPage({ locale, host: LOADING });
      await view.page.evaluate(([key, value]) => localStorage.setItem(key, value), [KEY, stored]);
      await view.page.reload({ waitUntil: "load" });
      await shows(view.page, text, code);
      assert.deepEqual(view.errors, [], `${stored} / ${locale}`);
      await view.close();
    }
  });
});
