// The production build in Chromium: which surface each window gets, and the document shape
// the host's security policy depends on.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { DIST_DIR, startHarness } from "./harness.mjs";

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

async function mainWindowShown(view) {
  const status = view.page.locator(".floating-shell > header.float-toolbar .float-loading");
  await status.waitFor();
  assert.equal(await status.textContent(), "正在连接账户…");
  assert.equal(await view.page.locator("html").getAttribute("data-region-capture"), null);
  assert.equal(await view.page.locator(".region-capture-surface").count(), 0);
}

describe("bootstrap", () => {
  test("the main window shows the connecting overlay whose toolbar drags the window", async () => {
    const view = await harness.openPage({ host: LOADING });
    await mainWindowShown(view);
    await view.page.locator(".float-toolbar").dispatchEvent("pointerdown", { button: 0, isPrimary: true });
    await view.page.waitForFunction(() =>
      window.__CVN_FAKE__.calls.some((c) => c.name === "plugin:window|start_dragging"),
    );
    await view.screenshot("main-loading");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("#capture-region gets the full-window surface and a transparent document", async () => {
    const view = await harness.openPage({ hash: "#capture-region", viewport: { width: 800, height: 600 } });
    const surface = view.page.locator(".region-capture-surface");
    await surface.waitFor({ state: "attached" });
    assert.equal(await view.page.locator("html").getAttribute("data-region-capture"), "true");
    assert.deepEqual(await surface.boundingBox(), { x: 0, y: 0, width: 800, height: 600 });
    assert.equal(await view.page.locator(".floating-shell").count(), 0);
    const background = await view.page.evaluate(() => [
      getComputedStyle(document.documentElement).backgroundColor,
      getComputedStyle(document.body).backgroundColor,
    ]);
    assert.deepEqual(background, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("the region window runs the entry script alone; the main window fetches its own part", async () => {
    const entry = readFileSync(path.join(DIST_DIR, "index.html"), "utf8").match(/<script\b[^>]*src="([^"]+)"/)[1];
    const scripts = (view) =>
      view.page.evaluate(() =>
        performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.endsWith(".js")),
      );
    const region = await harness.openPage({ hash: "#capture-region", viewport: { width: 800, height: 600 } });
    await region.page.locator(".region-capture-hint").waitFor();
    assert.deepEqual(await scripts(region), [entry]);
    await region.close();
    const main = await harness.openPage({ host: LOADING });
    await mainWindowShown(main);
    const fetched = await scripts(main);
    assert.equal(fetched[0], entry);
    assert.ok(fetched.length > 1, fetched.join(" "));
    await main.close();
  });

  test("any other fragment is the main window", async () => {
    for (const hash of ["#capture-regionx", "#capture", "#/settings"]) {
      const view = await harness.openPage({ hash, host: LOADING });
      await mainWindowShown(view);
      assert.deepEqual(view.errors, [], hash);
      await view.close();
    }
  });
});

describe("built document", () => {
  const html = readFileSync(path.join(DIST_DIR, "index.html"), "utf8");

  test("has no inline script: one module script file and one stylesheet file", () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    assert.equal(scripts.length, 1);
    const [, attributes, body] = scripts[0];
    assert.match(attributes, /\btype="module"/);
    assert.match(attributes, /\bsrc="\/assets\/[\w-]+-[\w-]{8}\.js"/);
    assert.equal(body.trim(), "");
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "no inline event handler");
    assert.doesNotMatch(html, /javascript:/i);
    const stylesheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/gi)];
    assert.equal(stylesheets.length, 1);
    assert.match(stylesheets[0][0], /href="\/assets\/[\w-]+-[\w-]{8}\.css"/);
    assert.doesNotMatch(html, /<style\b/i);
  });

  test("carries the language, theme colour, title and one empty root", () => {
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<meta name="theme-color" content="#07100f"/);
    assert.match(html, /<title>Corvane Desktop<\/title>/);
    const body = html.match(/<body>([\s\S]*)<\/body>/)[1].trim();
    assert.equal(body, '<div id="root"></div>');
  });
});
