// The overlay's settings pages in Chromium on the real hooks they edit, against the fake
// service and a fake window host: each control writes the stored key its owner keeps, the
// values come back after a reload, forged select values change nothing, and the model
// selects, the pools, the transcript and the language pages behave as the user sees them.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { fixtureSuite, until } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";
import { overlayHost } from "./overlay-host.mjs";

const DISPLAYS = [
  { id: 3, name: "Virtual-1", width: 1920, height: 1080, primary: true },
  { id: 9, name: "", width: 1280, height: 1024, primary: false },
];

const suite = fixtureSuite("settings", { token: "tok" });
let service;
let harness;
beforeEach(() => {
  ({ service, harness } = suite);
});

/** Opens the fixture on `page`; `held` accelerators are taken by "another application". */
async function openSettings({ page = "main", locale = "zh", displays = DISPLAYS, held = [], storage = null } = {}) {
  const fake = overlayHost({ held });
  const view = await harness.openPage({
    path: `/?page=${page}&locale=${locale}`,
    // Stored values before the page's first script (a reload keeps what the page stored).
    beforeLoad: (tab) =>
      tab.addInitScript((entries) => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
      }, storage ?? {}),
    host: { ...fake.handlers, ...hostHttp([service.url]), list_screenshot_displays: () => displays },
  });
  await view.page.waitForFunction(() => window.__settings !== undefined);
  return {
    ...view,
    fake,
    open: (key) => view.page.evaluate((k) => window.__settings.open(k), key),
    events: () => view.page.evaluate(() => window.__settings.events.slice()),
    sizing: () => view.page.evaluate(() => window.__settings.sizing),
    stored: (key) => view.page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key),
  };
}

const ANSWERS = "cv-answer-preferences-v1";
const CAPTURE = "cv-capture-preferences-v1";
const FLOATING = "cv-floating-preferences-v1";

/** Puts an option the list does not have into a select and chooses it, as a forged page would. */
const forgeOption = (locator, value) =>
  locator.evaluate((select, forged) => {
    const option = document.createElement("option");
    option.value = forged;
    option.textContent = forged;
    select.append(option);
    select.value = forged;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);

describe("settings pages", () => {
  test("each control writes its owner's stored key, and the values show again after a reload", async () => {
    const view = await openSettings();
    const { page } = view;
    // Until the solver has listed the displays and the models have loaded.
    await page.locator('select[name="capture-display"] option[value="9"]').waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "面试回答模型" }).locator('option[value="openai/gpt-5.6-luna"]').waitFor({ state: "attached" });

    const cases = [
      ["main", () => page.locator('select[name="programming-language"]').selectOption("Rust"), CAPTURE, "programmingLanguage", "Rust"],
      ["main", () => page.locator('select[name="capture-display"]').selectOption("9"), CAPTURE, "displayId", 9],
      ["main", () => page.getByRole("button", { name: "ACM" }).click(), CAPTURE, "mode", "acm"],
      ["main", () => page.getByRole("button", { name: "局部截图" }).click(), CAPTURE, "captureMode", "region"],
      ["main", () => page.getByRole("combobox", { name: "截图解题模型" }).selectOption("openai/gpt-5.6-terra"), CAPTURE, "modelChoice", "openai/gpt-5.6-terra"],
      ["main", () => page.getByRole("combobox", { name: "面试回答模型" }).selectOption("openai/gpt-5.6-luna"), ANSWERS, "modelChoice", "openai/gpt-5.6-luna"],
      ["main", () => page.getByRole("button", { name: "透明白字" }).click(), FLOATING, "theme", "transparent-dark"],
      ["voice", () => page.locator('select[name="knowledge-limit"]').selectOption("7"), ANSWERS, "knowledgeLimit", 7],
      ["voice", () => page.getByRole("switch", { name: "简洁回答" }).check(), ANSWERS, "responseLength", "short"],
      ["voice", () => page.getByRole("switch", { name: "使用知识库" }).uncheck(), ANSWERS, "useKnowledge", false],
      ["voice", () => page.getByPlaceholder("如：回答要简洁、突出技术深度等").fill("Keep it short"), ANSWERS, "extraRequirements", "Keep it short"],
      ["language", () => page.locator('select[name="recognition-language"]').selectOption("ja"), ANSWERS, "recognitionLanguage", "ja"],
      ["language", () => page.locator('select[name="answer-language"]').selectOption("de"), ANSWERS, "language", "de"],
      ["appearance", () => page.locator('input[name="answer-font-size"]').fill("20"), FLOATING, "fontSize", 20],
    ];
    for (const [key, act, storageKey, field, expected] of cases) {
      await view.open(key);
      await act();
      await page.waitForFunction(
        ([k, f, e]) => JSON.stringify(JSON.parse(localStorage.getItem(k) ?? "{}")[f]) === JSON.stringify(e),
        [storageKey, field, expected],
      );
    }
    // A transparent theme has no background to make more or less opaque.
    assert.equal(await page.locator('input[name="surface-opacity"]').isDisabled(), true);

    await page.reload({ waitUntil: "load" });
    await page.locator('select[name="capture-display"] option[value="9"]').waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "面试回答模型" }).locator('option[value="openai/gpt-5.6-luna"]').waitFor({ state: "attached" });
    assert.equal(await page.locator('select[name="programming-language"]').inputValue(), "Rust");
    assert.equal(await page.locator('select[name="capture-display"]').inputValue(), "9");
    assert.equal(await page.getByRole("button", { name: "ACM" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByRole("combobox", { name: "截图解题模型" }).inputValue(), "openai/gpt-5.6-terra");
    assert.equal(await page.getByRole("combobox", { name: "面试回答模型" }).inputValue(), "openai/gpt-5.6-luna");
    assert.equal(await page.getByRole("button", { name: "透明白字" }).getAttribute("aria-pressed"), "true");
    await view.open("voice");
    assert.equal(await page.locator('select[name="knowledge-limit"]').inputValue(), "7");
    assert.equal(await page.getByRole("switch", { name: "简洁回答" }).isChecked(), true);
    assert.equal(await page.getByRole("switch", { name: "使用知识库" }).isChecked(), false);
    await view.open("language");
    assert.equal(await page.locator('select[name="recognition-language"]').inputValue(), "ja");
    assert.equal(await page.locator('select[name="answer-language"]').inputValue(), "de");
    await view.open("appearance");
    assert.equal(await page.locator('input[name="answer-font-size"]').inputValue(), "20");
    // Back on a themed background the slider returns with the opacity it had.
    const opacityBefore = (await view.stored(FLOATING)).opacity;
    await view.open("main");
    await page.getByRole("button", { name: "深色" }).click();
    await view.open("appearance");
    assert.equal(await page.locator('input[name="surface-opacity"]').isDisabled(), false);
    assert.equal(Number(await page.locator('input[name="surface-opacity"]').inputValue()), Math.round(opacityBefore * 100));
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("select values outside their lists, an unlisted display and the empty display option change nothing", async () => {
    const view = await openSettings();
    const { page } = view;
    await page.locator('select[name="capture-display"] option[value="9"]').waitFor({ state: "attached" });
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, CAPTURE);
    const captureBefore = await view.stored(CAPTURE);
    await forgeOption(page.locator('select[name="programming-language"]'), "Brainfuck");
    await forgeOption(page.locator('select[name="capture-display"]'), "42");
    await forgeOption(page.locator('select[name="capture-display"]'), "");
    await forgeOption(page.getByRole("combobox", { name: "截图解题模型" }), "made-up/model");
    await view.open("voice");
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, ANSWERS);
    const answersBefore = await view.stored(ANSWERS);
    await forgeOption(page.locator('select[name="knowledge-limit"]'), "11");
    await forgeOption(page.locator('select[name="knowledge-limit"]'), "7.5");
    await view.open("language");
    await forgeOption(page.locator('select[name="answer-language"]'), "xx");
    await forgeOption(page.locator('select[name="recognition-language"]'), "__proto__");
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await view.stored(CAPTURE), captureBefore);
    assert.deepEqual(await view.stored(ANSWERS), answersBefore);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("with no displays the display select holds only its empty option", async () => {
    const view = await openSettings({ displays: [] });
    const select = view.page.locator('select[name="capture-display"]');
    await view.page.waitForFunction(() => window.__CVN_FAKE__.callsOf("list_screenshot_displays").length > 0);
    assert.deepEqual(await select.locator("option").allInnerTexts(), ["没有可用显示屏"]);
    assert.equal(await select.inputValue(), "");
    await view.close();
  });

  test("model selects while the list loads, on a failed load, and the pool cycle", async () => {
    service.setRoute("GET", "/api/desktop/model-options", { hold: "models", times: 1 });
    const view = await openSettings({ storage: { "cv-model-pools-v1": { voice: [], screenshot: ["auto"] } } });
    const { page } = view;
    const screenshotSelect = page.getByRole("combobox", { name: "截图解题模型" });
    await page.waitForFunction(() => document.querySelector('select[aria-label="截图解题模型"] option')?.textContent === "加载中…");
    assert.equal(await screenshotSelect.isDisabled(), true);
    service.release("models");
    await screenshotSelect.locator('option[value="openai/gpt-5.6-terra"]').waitFor({ state: "attached" });
    assert.equal(await screenshotSelect.isDisabled(), false);

    // A refresh that fails empties nothing already listed but shows the failure.
    service.setRoute("GET", "/api/desktop/model-options", { status: 500, body: { error: "boom" }, times: 1 });
    await page.getByRole("button", { name: "刷新截图解题模型" }).click();
    await page.getByRole("alert").waitFor();

    // A page opened after a failed first load shows the lists as unavailable.
    service.setRoute("GET", "/api/desktop/model-options", { status: 500, body: { error: "boom" }, times: 1 });
    const failed = await openSettings({ page: "models" });
    await failed.page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:http|fetch_send").length > 0);
    await failed.page.getByText("模型列表不可用").first().waitFor();
    assert.equal(await failed.page.getByRole("button", { name: /切换到下一个/ }).first().isDisabled(), true);
    await failed.close();

    // The pools: the answer pool is stored empty, so its cycle button waits for a first model.
    await view.open("models");
    const voicePool = page.locator("fieldset", { hasText: "面试回答模型" });
    const next = voicePool.getByRole("button", { name: /切换到下一个/ });
    await voicePool.getByRole("switch", { name: "gpt-5.6-luna" }).waitFor();
    assert.equal(await next.isDisabled(), true);
    await voicePool.getByRole("switch", { name: "gpt-5.6-luna" }).check();
    await voicePool.getByRole("switch", { name: "gpt-5.6-terra" }).check();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("cv-model-pools-v1")).voice.length === 2);
    assert.deepEqual((await view.stored("cv-model-pools-v1")).voice, ["openai/gpt-5.6-luna", "openai/gpt-5.6-terra"]);
    const choices = [];
    for (let i = 0; i < 3; i += 1) {
      await next.click();
      await page.waitForFunction(
        ([k, seen]) => JSON.parse(localStorage.getItem(k)).modelChoice !== seen,
        [ANSWERS, choices.at(-1) ?? "auto"],
      );
      choices.push((await view.stored(ANSWERS)).modelChoice);
    }
    assert.deepEqual(choices, ["openai/gpt-5.6-luna", "openai/gpt-5.6-terra", "openai/gpt-5.6-luna"]);
    assert.deepEqual(view.errors.filter((text) => !text.includes("500")), []);
    await view.close();
  });

  test("the transcript page: start, the lanes with their latencies, the segments in order, stop and the error", async () => {
    const view = await openSettings({ page: "transcript", locale: "en" });
    const { page } = view;
    await page.getByText("Transcript will appear here").waitFor();
    await page.getByRole("button", { name: "Start listening" }).click();
    await view.page.evaluate(() =>
      window.__settings.setTranscript({
        isCapturing: true,
        asrLatencyMs: { microphone: 212.4, system: null },
        segments: [
          { id: "a", source: "system", text: "Tell me about yourself." },
          { id: "b", source: "microphone", text: "I build desktop software." },
        ],
        error: "Realtime transcription disconnected",
      }),
    );
    await page.getByRole("button", { name: "Stop listening" }).click();
    assert.deepEqual(await page.locator(".transcript-legend > span").allInnerTexts(), [
      "Microphone · Candidate · 212 ms partial",
      "System audio · Interviewer",
    ]);
    assert.deepEqual(await page.locator(".transcript-segment").allInnerTexts(), [
      "Interviewer / System audio\n\nTell me about yourself.",
      "Candidate / Microphone\n\nI build desktop software.",
    ]);
    assert.equal(await page.getByRole("alert").innerText(), "Realtime transcription disconnected");
    assert.deepEqual(await view.events(), ["listen:start", "listen:stop"]);
    await view.close();
  });

  test("the language page switches the interface language; every page's texts follow", async () => {
    const view = await openSettings({ page: "language" });
    const { page } = view;
    await page.getByLabel("界面语言").selectOption("en");
    await page.getByText("Interface language").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("cvn.desktop.ui-language")), "en");
    await view.open("appearance");
    assert.equal(
      await page.locator(".settings-passthrough-note").innerText(),
      "Press Ctrl + ⇧ + P to toggle click-through. Settings remains clickable; drag the divider to its left to move the overlay.",
    );
    await view.open("support");
    assert.equal(await page.locator(".support-email").innerText(), "support@corvane.com");
    await page.getByText("Include your app version and steps to reproduce the issue.").waitFor();
    await view.open("account");
    await page.getByText("Test User").waitFor();
    assert.equal(await page.locator(".account-credits").innerText(), "Credits remaining:1,000");
    await page.getByRole("button", { name: "Interview credit estimate" }).click();
    assert.deepEqual(await view.events(), ["page:budget"]);
    await view.close();
  });

  test("the home page's links, the account row and quit reach the root", async () => {
    const view = await openSettings();
    const { page } = view;
    const links = [
      ["语言设置", "page:language"],
      ["模型快捷切换", "page:models"],
      ["双路实时转录 · 检查设备", "page:preflight"],
      ["更多快捷键请前往高级设置", "page:advanced"],
      ["知识库", "page:knowledge"],
      ["语音设置", "page:voice"],
      ["高级设置", "page:advanced"],
      ["关闭设置", "close"],
      ["退出登录", "sign-out"],
      ["退出应用", "quit"],
    ];
    for (const [name, event] of links) {
      await view.open("main");
      await page.getByRole("button", { name, exact: true }).click();
      assert.equal((await view.events()).at(-1), event, name);
    }
    await view.open("main");
    await page.getByRole("button", { name: "Test User" }).click();
    assert.equal((await view.events()).at(-1), "page:account");
    await page.getByText("test@example.com").waitFor();
    await view.close();
  });

  test("click-through: both buttons toggle it; both are disabled when its shortcut is held elsewhere", async () => {
    const view = await openSettings();
    const { page } = view;
    // Click-through is on at every start; the button waits for its shortcut to be registered.
    await page.getByRole("button", { name: "鼠标穿透：开", pressed: true }).and(page.locator(":enabled")).waitFor();
    await page.getByRole("button", { name: "鼠标穿透：开" }).click();
    await page.getByRole("button", { name: "鼠标穿透：关", pressed: false }).waitFor();
    await view.open("appearance");
    await page.getByRole("button", { name: "开启鼠标穿透" }).click();
    await page.getByRole("button", { name: "恢复鼠标操作" }).waitFor();
    await until("click-through on", () => view.fake.window.passthrough === true);
    await view.close();

    const blocked = await openSettings({ page: "appearance", held: ["CommandOrControl+Shift+P"] });
    await blocked.page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:global-shortcut|register").length > 0);
    await blocked.page.getByRole("alert").waitFor();
    assert.equal(await blocked.page.getByRole("button", { name: "恢复鼠标操作" }).isDisabled(), true);
    await blocked.open("main");
    assert.equal(await blocked.page.getByRole("button", { name: /鼠标穿透：/ }).isDisabled(), true);
    await blocked.close();
  });
});

// Every settings key: its title in both languages, a landmark of its page, and the window
// size the root asks for it once applied.
const ROUTES = [
  ["main", "设置", "Settings", ".desktop-settings-root", null],
  ["budget", "面试积分预估", "Interview credit estimate", ".budget-panel", 470],
  ["pair", "双端互联", "Phone link", ".device-link", 270],
  ["voice", "语音设置", "Voice settings", ".voice-settings", 620],
  ["advanced", "高级设置", "Advanced settings", ".advanced-page", 620],
  ["language", "语言设置", "Languages", ".language-page", 620],
  ["support", "联系客服", "Contact support", ".support-page", 620],
  ["appearance", "外观与快捷键", "Appearance and shortcuts", ".appearance-settings", 620],
  ["preflight", "设备与面试资料", "Devices and interview context", ".preflight-page", 620],
  ["screenshot", "截图预览", "Screenshot preview", ".screenshot-page", 620],
  ["transcript", "实时转录", "Live transcript", ".transcript-pane", 620],
  ["knowledge", "知识库", "Knowledge base", ".knowledge-page", 620],
  ["models", "模型快捷切换", "Model cycling", ".model-pool-settings", 620],
  ["review", "复盘", "History", ".history-page", 620],
  ["account", "账户", "Account", ".account-page", 620],
];
const CONTENT_WIDTH = { main: 288, pair: 400 };
const WINDOW_WIDTH = { main: 320, pair: 432 };

describe("settings routing", () => {
  for (const locale of ["zh", "en"]) {
    test(`every key opens its page with its title and its window size (${locale})`, async () => {
      const view = await openSettings({ locale });
      const { page } = view;
      for (const [key, zh, en, landmark, height] of ROUTES) {
        await view.open(key);
        await page.locator(`.float-settings-content ${landmark}`).waitFor();
        // The home page has no heading of its own: the panel carries the title.
        const title = key === "main" ? page.locator("#float-settings") : page.locator(".float-settings-heading h2");
        const shown = key === "main" ? await title.getAttribute("aria-label") : await title.innerText();
        assert.equal(shown, locale === "zh" ? zh : en, key);
        const contentHeight =
          height ?? (await page.evaluate(() => Math.ceil(document.querySelector(".desktop-settings-root").getBoundingClientRect().height)));
        const toolbar = await page.evaluate(() => Math.ceil(document.querySelector(".float-toolbar").getBoundingClientRect().width));
        const width = Math.max(toolbar + 32, WINDOW_WIDTH[key] ?? 512);
        await until(`the size of ${key}`, async () => {
          const sizing = await view.sizing();
          return (
            sizing?.width === width &&
            sizing.height === 82 + contentHeight &&
            sizing.content.width === (CONTENT_WIDTH[key] ?? 480) &&
            sizing.content.height === contentHeight
          );
        });
      }
      assert.deepEqual(view.errors, []);
      await view.close();
    });
  }

  test("a key that names no page opens the home page", async () => {
    const view = await openSettings({ page: "bogus" });
    await view.page.locator(".desktop-settings-root").waitFor();
    await view.open("constructor");
    await view.page.locator(".desktop-settings-root").waitFor();
    await view.close();
  });
});
