// The floating overlay in Chromium under the fake host: the window mode and its geometry on
// a window that moves like a real one, the registration cycle of the global shortcuts, the
// click-through switch, the hit regions, the answer view (Markdown safety, following the
// bottom, Escape) and the shortcut editor. The test page (fixtures/overlay) wires the
// overlay the way the root component does.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startHarness, until } from "./harness.mjs";
import { WINDOW_COMMANDS, buildOverlayPage, overlayHost } from "./overlay-host.mjs";

let harness;
let outDir;

before(async () => {
  outDir = await mkdtemp(path.join(tmpdir(), "cvn-overlay-page-"));
  await buildOverlayPage(outDir);
  harness = await startHarness({ root: outDir });
});
after(async () => {
  await harness?.close();
  if (outDir) await rm(outDir, { recursive: true, force: true });
});

const SHORTCUT_ORDER = [
  "CommandOrControl+H", "CommandOrControl+Enter", "CommandOrControl+L", "CommandOrControl+D",
  "CommandOrControl+R", "CommandOrControl+K", "CommandOrControl+Shift+V", "CommandOrControl+Shift+S",
  "CommandOrControl+Q", "CommandOrControl+Comma", "CommandOrControl+Period", "CommandOrControl+Semicolon",
  "CommandOrControl+Quote", "CommandOrControl+BracketLeft", "CommandOrControl+BracketRight",
  "CommandOrControl+Minus", "CommandOrControl+Digit0", "CommandOrControl+Equal", "CommandOrControl+B",
  "CommandOrControl+M", "CommandOrControl+G", "CommandOrControl+J", "CommandOrControl+Shift+P",
  "CommandOrControl+Left", "CommandOrControl+Right", "CommandOrControl+Up", "CommandOrControl+Down",
  "CommandOrControl+Shift+Equal",
];

/** The desktop's id of each registration: the action's name, and one of its own for the alias. */
const SHORTCUT_IDS = [
  "capture", "solve", "deleteScreenshot", "debug", "reset", "knowledge", "voiceModel", "screenshotModel", "quit",
  "pageUp", "pageDown", "scrollUp", "scrollDown", "opacityDown", "opacityUp", "fontDown", "fontReset", "fontUp",
  "hide", "listen", "answer", "codeAnswer", "pass", "left", "right", "up", "down", "fontUpAlias",
];

/** Opens the overlay page; `storage` is put into local storage before the page runs. */
async function openOverlay({ host: hostOptions = {}, storage = null, viewport } = {}) {
  const fake = overlayHost(hostOptions);
  const opened = [];
  const view = await harness.openPage({
    viewport,
    host: {
      ...fake.handlers,
      "plugin:opener|open_url": ({ url }) => {
        opened.push(url);
      },
    },
  });
  if (storage) {
    await view.page.evaluate((entries) => {
      localStorage.clear();
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
    await view.page.reload({ waitUntil: "load" });
  }
  await view.page.waitForFunction(() => window.__overlay?.modeCalls.length > 0);
  const overlay = {
    ...view,
    fake,
    opened,
    set: (partial) => view.page.evaluate((p) => window.__overlay.set(p), partial),
    floating: () => view.page.evaluate(() => window.__overlay.floating()),
    actions: () => view.page.evaluate(() => window.__overlay.actions.slice()),
    modeErrors: () => view.page.evaluate(() => window.__overlay.modeErrors.slice()),
    callsNamed: async (name) => (await view.calls()).filter((call) => call.name === name),
    cssVars: () =>
      view.page.evaluate(() => {
        const style = document.documentElement.style;
        const read = (name) => parseFloat(style.getPropertyValue(name));
        return {
          arranged: document.documentElement.getAttribute("data-float-arranged"),
          placement: document.documentElement.getAttribute("data-float-placement"),
          barX: read("--bar-x"),
          barY: read("--bar-y"),
          panelX: read("--panel-x"),
          panelY: read("--panel-y"),
          panelWidth: read("--panel-width"),
          panelHeight: read("--panel-height"),
        };
      }),
    /** Waits until every queued window step has settled. */
    settle: () => view.page.evaluate(() => window.__overlay.settled()),
  };
  return overlay;
}

/** Waits until a condition on the Node side holds. */
async function signIn(overlay) {
  await overlay.set({ enabled: true });
  await overlay.page.locator(".float-toolbar").waitFor();
  await overlay.page.waitForFunction(() => window.__overlay.floating().shortcutsReady === true || window.__overlay.floating().error !== "");
  await overlay.settle();
}


const toolbarBox = (overlay) =>
  overlay.page.locator(".float-toolbar").evaluate((element) => {
    const rect = element.getBoundingClientRect();
    return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
  });

/** The toolbar's place on the screen in logical pixels, as the window and the page put it. */
async function toolbarOnScreen(overlay) {
  const box = await toolbarBox(overlay);
  const { x, y, scale } = overlay.fake.window;
  return { x: x / scale + box.x, y: y / scale + box.y };
}

describe("window mode", () => {
  for (const scale of [1, 1.5]) {
    test(`framed before sign-in, then arranged around a toolbar that stays in place (scale ${scale})`, async () => {
      const overlay = await openOverlay({ host: { scale } });
      const { fake } = overlay;
      await overlay.settle();
      // Framed: 1,180 × 760 centred in the 1,920 × 1,040 work area, decorations on.
      assert.equal(fake.window.decorated, true);
      assert.equal(fake.window.onTop, false);
      assert.deepEqual(
        [fake.window.x, fake.window.y, fake.window.width, fake.window.height],
        [370, 140, 1180, 760].map((value) => Math.round(value * scale)),
      );
      assert.equal((await overlay.cssVars()).arranged, null);

      await signIn(overlay);
      assert.equal(fake.window.decorated, false);
      assert.equal(fake.window.onTop, true);
      const vars = await overlay.cssVars();
      assert.equal(vars.arranged, "true");
      assert.equal(vars.placement, "none");
      assert.deepEqual([vars.barX, vars.barY], [12, 12]);
      const bar = await toolbarBox(overlay);
      assert.deepEqual([bar.x, bar.y, bar.height], [12, 12, 50]);
      // The frame holds the toolbar and the margin; the toolbar stays where it was drawn.
      assert.equal(fake.window.width, Math.round((bar.width + 24) * scale));
      assert.equal(fake.window.height, Math.round(74 * scale));
      const before = await toolbarOnScreen(overlay);
      assert.ok(
        Math.abs(before.x - (370 + 16)) <= 1 && Math.abs(before.y - (140 + 12)) <= 1,
        JSON.stringify([before, overlay.fake.window, await overlay.calls()]),
      );

      // An answer: the panel goes below and the window grows around the toolbar.
      await overlay.set({ answer: "**Answer**" });
      await overlay.page.locator(".float-answer-surface.has-answer").waitFor();
      await overlay.settle();
      const grown = await overlay.cssVars();
      assert.equal(grown.placement, "below");
      assert.deepEqual([grown.panelX, grown.panelY, grown.panelHeight], [12, 74, 478]);
      assert.equal(grown.panelWidth, 728);
      assert.equal(fake.window.height, Math.round(564 * scale));
      const after = await toolbarOnScreen(overlay);
      assert.ok(Math.abs(after.x - before.x) <= 1 && Math.abs(after.y - before.y) <= 1);
      const surface = await overlay.page.locator(".float-answer-surface").boundingBox();
      assert.deepEqual([surface.x, surface.y, surface.width, surface.height], [12, 74, 728, 478]);

      // Signing out frames the window again.
      await overlay.set({ enabled: false });
      await overlay.settle();
      assert.equal(fake.window.decorated, true);
      assert.equal(fake.window.onTop, false);
      assert.equal((await overlay.cssVars()).arranged, null);
      assert.deepEqual(await overlay.modeErrors(), []);
      assert.deepEqual(overlay.errors, []);
      await overlay.close();
    });
  }

  test("a toolbar moved towards the bottom puts the panel above it", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.page.evaluate(() => window.__overlay.move(0, 800));
    await overlay.set({ answer: "text" });
    await overlay.page.locator(".float-answer-surface.has-answer").waitFor();
    await overlay.settle();
    const vars = await overlay.cssVars();
    assert.equal(vars.placement, "above");
    assert.deepEqual([vars.panelY, vars.barY], [12, 12 + 478 + 12]);
    await overlay.close();
  });

  test("with thumbnails queued, a panel above the toolbar sits above the strip", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.page.evaluate(() => window.__overlay.move(0, 800));
    const place = await toolbarOnScreen(overlay);
    await overlay.set({ answer: "text", images: [{ id: "a", data: PIXEL }, { id: "b", data: PIXEL }] });
    await overlay.page.locator(".screenshot-thumbnail").nth(1).waitFor();
    await overlay.settle();
    const vars = await overlay.cssVars();
    assert.equal(vars.placement, "above");
    // Panel, margin, strip, toolbar from top to bottom; the toolbar did not move.
    assert.equal(vars.panelY, 12);
    assert.equal(vars.panelY + vars.panelHeight + 12 + 84, vars.barY);
    const strip = await overlay.page.locator(".screenshot-queue").boundingBox();
    assert.deepEqual([strip.x, strip.y], [vars.barX, vars.barY - 84]);
    const back = await toolbarOnScreen(overlay);
    assert.deepEqual([back.x, back.y], [place.x, place.y]);
    assert.equal(overlay.fake.window.height, vars.barY + 50 + 12);
    await overlay.close();
  });

  test("a framed window on a small work area is capped to it, less the frame, and centred", async () => {
    const overlay = await openOverlay({ host: { scale: 1.5, workArea: { x: 100, y: 40, width: 1000, height: 640 } } });
    await overlay.settle();
    const { x, y, width, height, decorated } = overlay.fake.window;
    // 1,000 × 608 logical (640 − 32), centred in the physical work area 150, 60, 1,500 × 960.
    assert.deepEqual([x, y, width, height, decorated], [150, 84, 1500, 912, true]);
    await overlay.close();
  });

  test("a failed position read while floating fails that step alone; the next arranges from the last good place", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.page.evaluate(() => window.__overlay.move(0, 800));
    await overlay.set({ answer: "text" });
    await overlay.settle();
    const place = await toolbarOnScreen(overlay);
    const frameOf = ({ x, y, width, height }) => [x, y, width, height];
    const frame = frameOf(overlay.fake.window);
    const arranged = await overlay.cssVars();
    overlay.fake.failNext("plugin:window|outer_position", "position unknown");
    await overlay.set({ answer: "" });
    await overlay.settle();
    assert.deepEqual(await overlay.modeErrors(), ["position unknown"]);
    // Neither centred at the fallback size nor taken out of the arrangement.
    assert.deepEqual(frameOf(overlay.fake.window), frame);
    assert.deepEqual(await overlay.cssVars(), arranged);
    await overlay.set({ answer: "again" });
    await overlay.settle();
    const back = await toolbarOnScreen(overlay);
    assert.deepEqual([back.x, back.y], [place.x, place.y]);
    assert.equal((await overlay.cssVars()).placement, "above");
    await overlay.close();
  });

  test("a failed step keeps its first error, still sizes the window and does not block the next", async () => {
    const overlay = await openOverlay();
    await overlay.settle();
    overlay.fake.failNext("plugin:window|set_decorations", "decorations refused");
    overlay.fake.failNext("plugin:window|set_size", "size refused");
    const positions = (await overlay.callsNamed("plugin:window|set_position")).length;
    await signIn(overlay);
    assert.deepEqual(await overlay.modeErrors(), ["decorations refused"]);
    // The rest of that step ran: always on top, and the frame's position.
    assert.equal(overlay.fake.window.onTop, true);
    assert.ok((await overlay.callsNamed("plugin:window|set_position")).length > positions);
    // The next change runs in full.
    await overlay.set({ answer: "text" });
    await overlay.settle();
    assert.deepEqual(await overlay.modeErrors(), ["decorations refused"]);
    assert.equal(overlay.fake.window.decorated, false);
    assert.equal(overlay.fake.window.height, 564);
    await overlay.close();
  });

  test("a frame that could not be applied leaves the toolbar's place to the next arrangement", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.page.evaluate(() => window.__overlay.move(0, 800));
    await overlay.set({ answer: "text" });
    await overlay.settle();
    assert.equal((await overlay.cssVars()).placement, "above");
    const place = await toolbarOnScreen(overlay);
    // The panel goes away, but the window cannot move: its frame was not applied.
    overlay.fake.failNext("plugin:window|set_position", "position refused");
    await overlay.set({ answer: "" });
    await overlay.settle();
    assert.deepEqual(await overlay.modeErrors(), ["position refused"]);
    // The next arrangement puts the toolbar back where the user had it.
    await overlay.set({ answer: "again" });
    await overlay.settle();
    const back = await toolbarOnScreen(overlay);
    assert.deepEqual([back.x, back.y], [place.x, place.y]);
    await overlay.close();
  });

  test("moves go through the arrangement: 24 logical pixels, never out of the work area", async () => {
    const overlay = await openOverlay({ host: { scale: 1.5 } });
    await signIn(overlay);
    const start = { ...overlay.fake.window };
    assert.equal(await overlay.page.evaluate(() => window.__overlay.move(24, 0)), "");
    assert.equal(overlay.fake.window.x, start.x + 36);
    assert.equal(overlay.fake.window.y, start.y);
    // Far beyond the right edge: the toolbar ends 12 pixels inside the work area.
    await overlay.page.evaluate(() => window.__overlay.move(5000, 5000));
    const bar = await toolbarOnScreen(overlay);
    const box = await toolbarBox(overlay);
    assert.ok(Math.abs(bar.x + box.width - (1920 - 12)) <= 1, JSON.stringify(bar));
    assert.ok(Math.abs(bar.y + box.height - (1040 - 12)) <= 1, JSON.stringify(bar));
    await overlay.close();
  });

  test("a screen change brings a toolbar left outside the work area back inside", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.page.evaluate(() => window.__overlay.move(5000, 5000));
    overlay.fake.setWorkArea({ x: 0, y: 0, width: 1024, height: 700 });
    await overlay.page.waitForFunction(() => window.__CVN_FAKE__.isListening("cvn://screen-changed"));
    await overlay.emit("cvn://screen-changed", null);
    await until("the window inside the new work area", () => overlay.fake.window.x + overlay.fake.window.width <= 1024);
    await overlay.settle();
    const bar = await toolbarOnScreen(overlay);
    const box = await toolbarBox(overlay);
    assert.ok(Math.abs(bar.x + box.width - (1024 - 12)) <= 1 && Math.abs(bar.y + box.height - (700 - 12)) <= 1, JSON.stringify(bar));
    await overlay.close();
  });

  test("an unknown current monitor falls back to the primary one", async () => {
    const overlay = await openOverlay({ host: { currentMonitorKnown: false } });
    await signIn(overlay);
    assert.equal((await overlay.cssVars()).arranged, "true");
    assert.ok((await overlay.callsNamed("plugin:window|primary_monitor")).length > 0);
    await overlay.close();
  });
});

describe("global shortcuts", () => {
  test("sign-in registers every accelerator in table order, then the alias; presses run actions once", async () => {
    const overlay = await openOverlay({ host: { held: ["CommandOrControl+Q"] } });
    await signIn(overlay);
    const registers = await overlay.callsNamed("plugin:global-shortcut|register");
    assert.deepEqual(registers.map((call) => call.args.shortcuts), SHORTCUT_ORDER.map((accelerator) => [accelerator]));
    assert.deepEqual(registers.map((call) => call.args.actions[0].id), SHORTCUT_IDS);
    assert.deepEqual(registers.slice(0, 2).map((call) => call.args.actions[0].description), ["截图", "解题"]);
    const floating = await overlay.floating();
    assert.equal(
      floating.error,
      "快捷键注册失败，请检查其他应用占用：⌘/Ctrl+Q: the key combination is taken by another application",
    );
    assert.equal(floating.shortcutsReady, true);

    // A press arrives as Pressed then Released; the same press as a key in the window within
    // 100 ms counts once. A busy machine may space the two further apart than that (then both
    // count, rightly): the pair is sent again until both halves land within 90 ms.
    const capture = overlay.fake.registered.get("CommandOrControl+H");
    let pair = null;
    for (let id = 1; id <= 5 && !pair; id += 1) {
      const before = (await overlay.actions()).length;
      const pressedAt = await overlay.page.evaluate(([channel, m]) => {
        const at = performance.now();
        window.__CVN_FAKE__.push(channel, m);
        return at;
      }, [capture, { shortcut: "CommandOrControl+H", id, state: "Pressed" }]);
      await overlay.page.keyboard.press("Control+KeyH");
      const keyedAt = await overlay.page.evaluate(() => performance.now());
      await overlay.push(capture, { shortcut: "CommandOrControl+H", id, state: "Released" });
      await overlay.page.waitForFunction((n) => window.__overlay.actions.length > n, before);
      await overlay.settle();
      if (keyedAt - pressedAt < 90) pair = (await overlay.actions()).slice(before);
    }
    assert.deepEqual(pair, ["capture"]);
    // A global-only action through its shortcut; a failing action shows its message.
    await overlay.push(overlay.fake.registered.get("CommandOrControl+K"), { shortcut: "x", id: 2, state: "Pressed" });
    await overlay.push(overlay.fake.registered.get("CommandOrControl+J"), { shortcut: "x", id: 3, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.floating().error === "code answer failed");
    assert.deepEqual((await overlay.actions()).filter((action) => action !== "capture"), ["knowledge"]);

    // Sign-out: one unregister of everything that was registered.
    await overlay.set({ enabled: false });
    await overlay.settle();
    const unregisters = await overlay.callsNamed("plugin:global-shortcut|unregister");
    assert.equal(unregisters.length, 1);
    assert.deepEqual(
      unregisters[0].args.shortcuts,
      SHORTCUT_ORDER.filter((accelerator) => accelerator !== "CommandOrControl+Q"),
    );
    assert.equal(overlay.fake.registered.size, 0);
    assert.deepEqual(overlay.errors, []);
    await overlay.close();
  });

  test("a shortcut the desktop drops after it was bound is a registration failure, and the pass key's loss ends click-through's readiness", async () => {
    const overlay = await openOverlay({ host: { held: ["CommandOrControl+Q"] } });
    await signIn(overlay);
    const refusedQ = "⌘/Ctrl+Q: the key combination is taken by another application";
    const lose = (accelerator, why) =>
      overlay.push(overlay.fake.registered.get(accelerator), { shortcut: accelerator, id: 1, error: `${accelerator}: ${why}` });
    const steps = [
      {
        what: "one shortcut lost",
        accelerator: "CommandOrControl+K",
        error: `快捷键注册失败，请检查其他应用占用：${refusedQ}；⌘/Ctrl+K: the desktop refused the shortcut`,
        ready: true,
      },
      {
        what: "the pass shortcut lost too",
        accelerator: "CommandOrControl+Shift+P",
        error: `快捷键注册失败，请检查其他应用占用：${refusedQ}；⌘/Ctrl+K: the desktop refused the shortcut；⌘/Ctrl+Shift+P: the desktop refused the shortcut`,
        ready: false,
      },
    ];
    for (const step of steps) {
      await lose(step.accelerator, "the desktop refused the shortcut");
      await overlay.page.waitForFunction((ready) => window.__overlay.floating().shortcutsReady === ready, step.ready);
      assert.equal((await overlay.floating()).error, step.error, step.what);
    }
    // The other shortcuts still act.
    await overlay.push(overlay.fake.registered.get("CommandOrControl+D"), { shortcut: "CommandOrControl+D", id: 2, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.actions.includes("debug"));
    assert.equal((await overlay.floating()).error, steps.at(-1).error);
    // The next cycle (sign-out) unregisters only what is still registered.
    await overlay.set({ enabled: false });
    await overlay.settle();
    const [unregister] = await overlay.callsNamed("plugin:global-shortcut|unregister");
    assert.ok(!unregister.args.shortcuts.includes("CommandOrControl+K"));
    assert.ok(!unregister.args.shortcuts.includes("CommandOrControl+Shift+P"));
    assert.ok(unregister.args.shortcuts.includes("CommandOrControl+D"));
    assert.deepEqual(overlay.errors, []);
    await overlay.close();
  });

  test("where the keys reach the app only in its focused window, the shortcut editor says so beside any refusal", async () => {
    const overlay = await openOverlay({ host: { needsFocus: true, held: ["CommandOrControl+Q"] } });
    await signIn(overlay);
    const focusOnly = "当前桌面不提供全局快捷键：只有本应用窗口获得焦点时，快捷键才会生效。";
    const floating = await overlay.floating();
    assert.equal(
      floating.error,
      `快捷键注册失败，请检查其他应用占用：⌘/Ctrl+Q: the key combination is taken by another application ${focusOnly}`,
    );
    assert.equal(floating.shortcutsReady, true, "the shortcuts still work in the focused window");
    await overlay.set({ settingsOpen: true });
    await overlay.page.locator(".custom-shortcuts summary").click();
    await overlay.page.getByRole("alert").filter({ hasText: focusOnly }).waitFor();
    await overlay.close();
  });

  test("editing unregisters first, then pauses; saving registers the new bindings", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.set({ settingsOpen: true });
    const { page } = overlay;
    await page.locator(".custom-shortcuts summary").click();
    await page.getByRole("button", { name: "修改快捷键" }).click();
    await page.getByText("正在录入：全局快捷键暂时停用，保存或取消后恢复。").waitFor();
    const names = (await overlay.calls()).map((call) => call.name).filter((name) => name.startsWith("plugin:global-shortcut"));
    assert.equal(names.at(-1), "plugin:global-shortcut|unregister");
    assert.equal(overlay.fake.registered.size, 0);
    assert.equal((await overlay.floating()).shortcutsPaused, true);

    // Page 2 holds capture: record Ctrl+Alt+H for it and save.
    await page.getByRole("button", { name: "下一页" }).click();
    const field = page.getByLabel("截图", { exact: true });
    await field.press("Control+Alt+KeyH");
    assert.equal(await field.inputValue(), "Ctrl + Alt + H");
    await field.press("KeyX");
    await page.getByText("请使用修饰键加字母、数字或方向键，也可以使用 F1–F24。").waitFor();
    // Escape in the field puts the saved binding back and does not close the settings.
    await field.press("Escape");
    assert.equal(await field.inputValue(), "Ctrl + H");
    assert.equal(await page.locator("#float-settings").count(), 1);
    await field.press("Control+Alt+KeyH");
    // A clash is shown and blocks saving.
    await page.getByLabel("解题", { exact: true }).press("Control+Alt+KeyH");
    await page.getByRole("alert").filter({ hasText: "“解题”与“截图”使用了相同快捷键。" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "保存" }).isDisabled(), true);
    await page.getByLabel("解题", { exact: true }).press("Escape");
    await page.getByRole("button", { name: "保存" }).click();
    await page.getByText("快捷键已保存").waitFor();
    await overlay.settle();
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("cv-shortcuts-v1"))).capture, "CommandOrControl+Alt+H");
    assert.ok(overlay.fake.registered.has("CommandOrControl+Alt+H"));
    assert.ok(!overlay.fake.registered.has("CommandOrControl+H"));
    assert.equal((await overlay.floating()).shortcutsPaused, false);
    await overlay.close();
  });

  test("a storage that refuses the save keeps the bindings and says so", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const answer = await overlay.page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new DOMException("full", "QuotaExceededError");
      };
      const bindings = { ...window.__overlay.floating().bindings, capture: "F8" };
      return window.__overlay.controls.saveBindings(bindings);
    });
    assert.equal(answer, "快捷键无法保存，请检查本地存储。");
    assert.equal((await overlay.floating()).bindings.capture, "CommandOrControl+H");
    await overlay.close();
  });

  test("stored garbage gives the defaults and nothing is written back", async () => {
    for (const raw of ["null", "[1]", '{"capture":"H","solve":"CommandOrControl+H"}', '{"__proto__":{"capture":"F8"}}']) {
      const overlay = await openOverlay({ storage: { "cv-shortcuts-v1": raw, "cv-floating-preferences-v1": "null" } });
      await signIn(overlay);
      const registers = await overlay.callsNamed("plugin:global-shortcut|register");
      assert.deepEqual(registers.map((call) => call.args.shortcuts[0]), SHORTCUT_ORDER, raw);
      assert.equal(await overlay.page.evaluate(() => localStorage.getItem("cv-shortcuts-v1")), raw);
      assert.deepEqual((await overlay.floating()).preferences, { theme: "dark", opacity: 1, fontSize: 16 });
      await overlay.close();
    }
  });

  test("the look follows the opacity and font shortcuts within their limits", async () => {
    const overlay = await openOverlay({ storage: { "cv-floating-preferences-v1": '{"theme":"light","opacity":0.4,"fontSize":23}' } });
    await signIn(overlay);
    const press = async (accelerator, times = 1) => {
      for (let i = 0; i < times; i += 1) {
        await overlay.push(overlay.fake.registered.get(accelerator), { shortcut: accelerator, id: 9, state: "Pressed" });
      }
    };
    await press("CommandOrControl+BracketLeft", 3);
    await press("CommandOrControl+Equal", 3);
    await overlay.page.waitForFunction(() => window.__overlay.floating().preferences.fontSize === 24);
    const look = await overlay.page.evaluate(() => ({
      theme: document.documentElement.getAttribute("data-window-theme"),
      opacity: document.documentElement.style.getPropertyValue("--surface-opacity"),
      font: document.documentElement.style.getPropertyValue("--answer-font-size"),
      stored: JSON.parse(localStorage.getItem("cv-floating-preferences-v1")),
    }));
    assert.deepEqual(look, { theme: "light", opacity: "0.35", font: "24px", stored: { theme: "light", opacity: 0.35, fontSize: 24 } });
    // The alias runs fontUp too; fontReset brings 16 back.
    await press("CommandOrControl+Digit0");
    await overlay.page.waitForFunction(() => window.__overlay.floating().preferences.fontSize === 16);
    await press("CommandOrControl+Shift+Equal");
    await overlay.page.waitForFunction(() => window.__overlay.floating().preferences.fontSize === 17);
    // Signed out, the theme is dark whatever the preference.
    await overlay.set({ enabled: false });
    await overlay.page.waitForFunction(() => document.documentElement.getAttribute("data-window-theme") === "dark");
    await overlay.close();
  });
});

describe("click-through", () => {
  test("on at sign-in, flipped by its shortcut, reset by the back end's event, off at sign-out", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const passCalls = async () => (await overlay.callsNamed("set_mouse_passthrough")).map((call) => call.args.enabled);
    assert.equal(overlay.fake.window.passthrough, true);
    const pass = overlay.fake.registered.get("CommandOrControl+Shift+P");
    await overlay.push(pass, { shortcut: "CommandOrControl+Shift+P", id: 1, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.floating().passthrough === false);
    assert.equal(overlay.fake.window.passthrough, false);

    await overlay.push(pass, { shortcut: "CommandOrControl+Shift+P", id: 1, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.floating().passthrough === true);
    await overlay.page.waitForFunction(() => window.__CVN_FAKE__.isListening("mouse-passthrough-reset"));
    await overlay.emit("mouse-passthrough-reset", null);
    await overlay.page.waitForFunction(() => window.__overlay.floating().passthrough === false);
    assert.equal(overlay.fake.window.passthrough, false);
    // The next pass action turns it on again.
    await overlay.push(pass, { shortcut: "CommandOrControl+Shift+P", id: 1, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.floating().passthrough === true);
    await until("click-through on", () => overlay.fake.window.passthrough === true);
    await overlay.settle();

    // A refused switch leaves the state as it was.
    overlay.fake.failNext("set_mouse_passthrough", "mouse interaction unavailable");
    await overlay.push(pass, { shortcut: "CommandOrControl+Shift+P", id: 1, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__overlay.floating().error === "mouse interaction unavailable");
    assert.equal((await overlay.floating()).passthrough, true);

    await overlay.set({ enabled: false });
    await overlay.page.waitForFunction(() => document.querySelector(".signed-out") !== null);
    await overlay.settle();
    assert.equal((await passCalls()).at(-1), false);
    assert.equal(overlay.fake.window.passthrough, false);
    await overlay.close();
  });

  test("works when another application holds its accelerator", async () => {
    const overlay = await openOverlay({ host: { held: ["CommandOrControl+Shift+P"] } });
    await signIn(overlay);
    assert.equal((await overlay.floating()).shortcutsReady, false);
    await overlay.page.evaluate(() => window.__overlay.controls.togglePassthrough());
    await overlay.page.waitForFunction(() => window.__overlay.floating().passthrough === false);
    assert.equal(overlay.fake.window.passthrough, false);
    await overlay.close();
  });

  test("hit regions: toolbar first, every clickable control covered, at most 16, resent after a failure", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page, fake } = overlay;
    await page.waitForFunction(() => true);
    const bar = await toolbarBox(overlay);
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("set_mouse_regions").length > 0);
    assert.deepEqual(fake.window.regions[0], bar);

    // Every control a user can click lies inside a reported rectangle.
    await overlay.set({ answer: "see [docs](https://example.com/docs)", images: [{ id: "a", data: PIXEL }] , hasAnswers: true, error: "需要麦克风权限。" });
    await page.locator(".permission-settings-link").waitFor();
    const uncovered = await page.evaluate(() => {
      const marked = Array.from(document.querySelectorAll("[data-mouse-interactive]"));
      return Array.from(document.querySelectorAll("button, select, a, input"))
        .filter((control) => !marked.some((element) => element.contains(control)))
        .map((control) => control.outerHTML.slice(0, 80));
    });
    assert.deepEqual(uncovered, []);

    // Twenty more marked elements ahead of the shell: the first 16 are sent, the toolbar leading.
    await overlay.set({ answer: "", error: "", images: [], extraButtons: 20 });
    await page.locator(".extra").first().waitFor();
    await page.waitForFunction(() => {
      const calls = window.__CVN_FAKE__.callsOf("set_mouse_regions");
      return calls.at(-1).args.regions.length === 16;
    });
    assert.equal(fake.window.regions.length, 16);
    assert.deepEqual(fake.window.regions[0], await toolbarBox(overlay));

    // A refused list is sent again at the next change.
    fake.failNext("set_mouse_regions", "invalid mouse regions");
    const before = (await overlay.callsNamed("set_mouse_regions")).length;
    await overlay.set({ extraButtons: 0, hasAnswers: false });
    await page.waitForFunction((count) => window.__CVN_FAKE__.callsOf("set_mouse_regions").length > count, before);
    await overlay.set({ pageHeight: 301 });
    await page.evaluate(() => window.dispatchEvent(new Event("resize")));
    await page.waitForFunction((count) => window.__CVN_FAKE__.callsOf("set_mouse_regions").length > count + 1, before);
    assert.deepEqual(fake.window.regions, [await toolbarBox(overlay)]);
    await overlay.close();
  });
});

const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

describe("answer view", () => {
  test("Markdown never navigates: https opens through the opener, the rest stays text", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page } = overlay;
    const answer = [
      "[root](/) and [site](https://example.com/a?b=1) and [mail](mailto:x@example.com)",
      '<a href="https://evil.example" onclick="window.__clicked = true">raw</a>',
      "[script](javascript:window.__clicked=true) and ![remote](http://127.0.0.1:9/pixel.png)",
    ].join("\n\n");
    await overlay.set({ answer });
    await page.locator(".float-answer-scroll a").first().waitFor();
    const start = await page.evaluate(() => location.href);
    const links = await page.locator(".float-answer-scroll a").evaluateAll((all) => all.map((a) => a.getAttribute("href")));
    assert.deepEqual(links, ["https://example.com/a?b=1", "mailto:x@example.com"]);
    assert.equal(await page.locator(".float-answer-scroll img").count(), 0);
    const text = await page.locator(".float-answer-scroll").textContent();
    assert.match(text, /<a href="https:\/\/evil\.example" onclick="window.__clicked = true">raw<\/a>/);
    assert.match(text, /script and remote/);

    for (const label of ["root", "script", "remote", /onclick/]) {
      await page.locator(".float-answer-scroll").getByText(label, { exact: true }).click();
    }
    await page.getByRole("link", { name: "site" }).click();
    await page.getByRole("link", { name: "site" }).click({ button: "middle" });
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:opener|open_url").length === 1);
    assert.deepEqual(overlay.opened, ["https://example.com/a?b=1"]);
    assert.equal(await page.evaluate(() => location.href), start);
    assert.equal(await page.evaluate(() => window.__clicked ?? false), false);
    assert.deepEqual(overlay.errors, []);
    await overlay.close();
  });

  test("an answer the renderer cannot take shows as plain text; the next answer renders again", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page } = overlay;
    await overlay.set({ answer: `${">".repeat(20000)} deep` });
    await page.locator(".answer-plain").waitFor();
    assert.ok((await page.locator(".answer-plain").innerText()).endsWith("> deep"));
    // The toolbar still works.
    await page.locator(".float-capture").click();
    assert.deepEqual(await overlay.actions(), ["capture"]);
    await overlay.set({ answer: "**fine** again" });
    await page.locator(".float-answer-scroll strong").waitFor();
    assert.equal(await page.locator(".answer-plain").count(), 0);
    await overlay.close();
  });

  test("follows the bottom while streaming unless scrolled up; scroll keys; screenshot answers from the top", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page } = overlay;
    const box = page.locator("#floating-answer-scroll");
    const metrics = () => box.evaluate((b) => ({ top: b.scrollTop, bottom: b.scrollHeight - b.scrollTop - b.clientHeight, page: b.clientHeight }));
    const paragraphs = (from, count) =>
      Array.from({ length: count }, (_, i) => `Paragraph ${from + i}: ${"words ".repeat(30)}`).join("\n\n");
    let answer = "";
    for (let i = 0; i < 12; i += 1) {
      answer += (answer ? "\n\n" : "") + paragraphs(i, 1);
      await overlay.set({ answer });
      await page.waitForFunction((n) => document.querySelectorAll("#floating-answer-scroll p").length === n, i + 1);
    }
    await page.waitForFunction(() => {
      const b = document.getElementById("floating-answer-scroll");
      return b.scrollHeight > b.clientHeight * 2 && b.scrollHeight - b.scrollTop - b.clientHeight < 1;
    });

    // Scrolled up by the user: more text leaves the view where it is.
    await box.hover();
    const top = (await metrics()).top;
    await page.mouse.wheel(0, -(top - 100));
    await page.waitForFunction(() => document.getElementById("floating-answer-scroll").scrollTop === 100);
    answer += `\n\n${paragraphs(12, 3)}`;
    await overlay.set({ answer });
    await page.waitForFunction(() => document.querySelectorAll("#floating-answer-scroll p").length === 15);
    // The view re-checks its following for a few frames after new text; a wheel inside them
    // that comes within the follow distance would be carried on to the bottom.
    await page.evaluate(() => new Promise((resolve) => {
      let left = 12;
      const next = () => (--left > 0 ? requestAnimationFrame(next) : resolve());
      requestAnimationFrame(next);
    }));
    assert.equal((await metrics()).top, 100);
    // Back near the bottom (within 48 pixels): following resumes.
    const away = await metrics();
    await page.mouse.wheel(0, away.bottom - 40);
    await page.waitForFunction(() => {
      const b = document.getElementById("floating-answer-scroll");
      return Math.abs(b.scrollHeight - b.scrollTop - b.clientHeight - 40) < 1;
    });
    answer += `\n\n${paragraphs(15, 2)}`;
    await overlay.set({ answer });
    await page.waitForFunction(() => document.querySelectorAll("#floating-answer-scroll p").length === 17);
    await page.waitForFunction(() => {
      const b = document.getElementById("floating-answer-scroll");
      return b.scrollHeight - b.scrollTop - b.clientHeight < 1;
    });

    // Page up by the in-window key: 0.9 of the box; a step up: 64 pixels.
    const before = await metrics();
    await page.keyboard.press("Control+Comma");
    await page.waitForFunction((top) => document.getElementById("floating-answer-scroll").scrollTop < top, before.top);
    const paged = await metrics();
    assert.ok(Math.abs(before.top - paged.top - 0.9 * before.page) <= 1, JSON.stringify([before, paged]));
    await overlay.push(overlay.fake.registered.get("CommandOrControl+Semicolon"), { shortcut: "x", id: 1, state: "Pressed" });
    await page.waitForFunction((top) => document.getElementById("floating-answer-scroll").scrollTop < top, paged.top);
    assert.ok(Math.abs(paged.top - (await metrics()).top - 64) <= 1);
    // A scroll shortcut stops following.
    answer += "\n\nOne more.";
    await overlay.set({ answer });
    await page.waitForFunction(() => document.querySelectorAll("#floating-answer-scroll p").length === 18);
    assert.ok((await metrics()).bottom > 48);

    // Switching to a screenshot answer shows it from its top.
    await overlay.set({ answerSource: "screenshot", answer: paragraphs(0, 20) });
    await page.waitForFunction(() => document.querySelectorAll("#floating-answer-scroll p").length === 20);
    assert.equal((await metrics()).top, 0);
    await overlay.close();
  });

  test("Escape closes the settings unless a field took it", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page } = overlay;
    await overlay.set({ settingsOpen: true });
    await page.locator("#float-settings").waitFor();
    await page.locator(".custom-shortcuts summary").click();
    await page.getByRole("button", { name: "修改快捷键" }).click();
    const field = page.getByLabel("显示 / 隐藏", { exact: true });
    await page.waitForFunction(() => !document.querySelector("#shortcut-hide").disabled);
    await field.press("Escape");
    assert.equal(await page.locator("#float-settings").count(), 1);
    await page.locator(".float-capture").focus();
    await page.keyboard.press("Escape");
    await page.locator("#float-settings").waitFor({ state: "detached" });
    // The editor is gone, so the global shortcuts are registered again, one call at a time.
    await until("every global shortcut back", () => overlay.fake.registered.size === 28);
    await overlay.close();
  });

  test("panels: queued images alone show none; recording shows the surface with the image count", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page } = overlay;
    const images = Array.from({ length: 5 }, (_, i) => ({ id: `i${i}`, data: PIXEL }));
    await overlay.set({ images });
    await page.locator(".screenshot-thumbnail").nth(4).waitFor();
    assert.equal(await page.locator(".float-answer-surface, .float-settings-panel").count(), 0);
    assert.equal(await page.locator(".float-capture").getAttribute("title"), "继续截图将替换最早的一张 · Ctrl + H");
    const thumbnail = await page.locator(".screenshot-thumbnail img").first().boundingBox();
    assert.deepEqual([thumbnail.width, thumbnail.height], [128, 72]);
    await page.getByRole("button", { name: "删除截图 2" }).click();
    await page.locator(".float-delete").click();
    assert.deepEqual(await overlay.actions(), ["delete:1", "delete:4"]);

    await overlay.set({ isCapturing: true, status: "双通道在线" });
    await page.locator(".float-answer-surface").waitFor();
    assert.deepEqual(
      await page.getByLabel("回答来源").locator("option").allInnerTexts(),
      ["面试回答", "截图解题 · 5 张"],
    );
    assert.equal(await page.locator(".float-idle").innerText(), "正在听取问题，回答会显示在这里。");
    assert.equal(await page.locator(".float-listening-status").innerText(), "双通道在线");
    await overlay.set({
      segments: [
        { id: "1", source: "system", text: "Tell me about yourself" },
        { id: "2", source: "microphone", text: "Sure" },
        { id: "3", source: "system", text: "Why this role?" },
      ],
    });
    assert.deepEqual(await page.locator(".float-live-transcripts p").allInnerTexts(), ["系统\nWhy this role?", "麦克风\nSure"]);

    // The screen-recording panel replaces the surface.
    await overlay.set({ error: "SCREEN_CAPTURE_PERMISSION_REQUIRED: 请允许屏幕录制" });
    await page.locator(".float-permission-panel").waitFor();
    assert.equal(await page.locator(".float-answer-surface").count(), 0);
    assert.equal(await page.locator(".float-permission-panel .permission-notice-text").innerText(), "请允许屏幕录制");
    await page.getByRole("button", { name: "关闭权限提示" }).click();
    await page.locator(".float-permission-panel").waitFor({ state: "detached" });
    await overlay.close();
  });
});

describe("window operations", () => {
  test("the permission settings page: not floating until the user comes back", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const { page, fake } = overlay;
    await overlay.set({ error: "需要麦克风权限。请在“系统设置 → 隐私与安全性 → 麦克风”中允许 Corvane，然后重新开始监听。" });
    await page.getByRole("button", { name: "打开系统设置 ↗" }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("open_permission_settings").length === 1);
    assert.deepEqual((await overlay.callsNamed("open_permission_settings"))[0].args, { permission: "microphone" });
    await page.waitForFunction(() => !document.querySelector(".permission-settings-link").disabled);
    assert.equal(fake.window.onTop, false);
    // A window step meanwhile keeps it off.
    await overlay.set({ answer: "x" });
    await overlay.settle();
    assert.equal(fake.window.onTop, false);
    // A focus gain without a loss first does not count; a loss and then a gain does.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForTimeout(30);
    assert.equal(fake.window.onTop, false);
    await page.evaluate(() => {
      window.dispatchEvent(new Event("blur"));
      window.dispatchEvent(new Event("focus"));
    });
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("set_floating_visibility").at(-1).args.enabled === true);

    // Again; this time the next press in the page brings it back.
    await page.getByRole("button", { name: "打开系统设置 ↗" }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("open_permission_settings").length === 2);
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("set_floating_visibility").at(-1).args.enabled === false);
    await page.mouse.click(5, 700);
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("set_floating_visibility").at(-1).args.enabled === true);

    // A failed opening says why and floats again at once.
    fake.failNext("open_permission_settings", "无法打开系统设置：no sound settings application found");
    await page.getByRole("button", { name: "打开系统设置 ↗" }).click();
    await page.locator(".permission-settings-failure", { hasText: "无法打开系统设置：no sound settings application found" }).waitFor();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("set_floating_visibility").at(-1).args.enabled === true);
    await overlay.close();
  });

  test("hide and show: shown again it is focused and floats", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    const hide = overlay.fake.registered.get("CommandOrControl+B");
    await overlay.push(hide, { shortcut: "CommandOrControl+B", id: 1, state: "Pressed" });
    await overlay.page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:window|hide").length === 1);
    assert.equal(overlay.fake.window.visible, false);
    const floats = (await overlay.callsNamed("set_floating_visibility")).length;
    await overlay.push(hide, { shortcut: "CommandOrControl+B", id: 2, state: "Pressed" });
    await overlay.page.waitForFunction(
      (count) => window.__CVN_FAKE__.callsOf("set_floating_visibility").length > count,
      floats,
    );
    const names = (await overlay.calls()).map((call) => call.name);
    assert.deepEqual(
      names.slice(names.lastIndexOf("plugin:window|is_visible")).filter((name) => !name.startsWith("set_mouse")),
      ["plugin:window|is_visible", "plugin:window|show", "plugin:window|set_focus", "set_floating_visibility"],
    );
    assert.equal(overlay.fake.window.visible, true);
    assert.equal(overlay.fake.window.onTop, true);
    await overlay.close();
  });

  test("a streamed answer calls no window or shortcut command", async () => {
    const overlay = await openOverlay();
    await signIn(overlay);
    await overlay.set({ answer: "Start" });
    await overlay.settle();
    const before = (await overlay.calls()).filter((call) => WINDOW_COMMANDS.test(call.name)).length;
    let answer = "Start";
    const source = "Some **bold** text, a [link](https://example.com), `code` and more words.\n\n".repeat(40);
    for (let i = 0; i < source.length; i += 20) {
      answer += source.slice(i, i + 20);
      await overlay.set({ answer });
    }
    await overlay.settle();
    const after = (await overlay.calls()).filter((call) => WINDOW_COMMANDS.test(call.name));
    assert.equal(after.length, before, JSON.stringify(after.slice(before).map((call) => call.name)));
    await overlay.close();
  });
});
