// Every screen of the main window and the region-selection window as a user sees it, in
// Chinese and in English, in a small window (420 × 360), at the default size and at device
// scale 2: the onboarding and sign-in screens, the loading overlay, the toolbar, every settings
// page the overlay reaches, the screenshot queue, a screenshot answer with a wide table, the
// screen-recording panel and the region overlay. The English pass of the overlay follows a
// switch of the language on its own settings page, as a user makes it. Each screen is checked
// (tests/web/sweep-checks.mjs) and saved as a PNG under <web artifacts>/sweep/ (beside the
// page build, build-test/web-artifacts/sweep unless CVN_WEB_ARTIFACTS says otherwise), a framed
// screen that scrolls also as scrolled to its end ("-end"). The page runs on the fake host and
// the fake service; the viewport follows the window the page sizes.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { CAPTURED, GRANTED, openDesktopApp } from "./desktop-app.mjs";
import { ARTIFACTS_DIR, REPO_ROOT, deferred, startHarness } from "./harness.mjs";
import { inspectScreen } from "./sweep-checks.mjs";

const SWEEP_DIR = path.join(ARTIFACTS_DIR, "sweep");

const SIZES = [
  // The framed window of a 420-wide work area is 420 × 360 (the frame takes 32 of its height).
  { name: "small", viewport: { width: 420, height: 360 }, scale: 1, window: { workArea: { x: 0, y: 0, width: 420, height: 392 } } },
  { name: "default", viewport: { width: 1180, height: 760 }, scale: 1, window: {} },
  { name: "scale2", viewport: { width: 1180, height: 760 }, scale: 2, window: { scale: 2 } },
];

/** The English texts of the page's table, to find controls by the names a user reads. */
const ENGLISH = new Map(
  Array.from(
    readFileSync(path.join(REPO_ROOT, "web/src/i18n/englishTexts.ts"), "utf8").matchAll(/^\s*\[("(?:[^"\\]|\\.)*"), ("(?:[^"\\]|\\.)*")\],$/gm),
    ([, zh, en]) => [JSON.parse(zh), JSON.parse(en)],
  ),
);
// Texts that stay Chinese in the English interface: the names of languages in their selects.
const FIXED_TEXTS = ["中文", "日本語"];
// Where the page shows what the service wrote (the answer here is partly Chinese on purpose).
const USER_DATA = [".float-answer-markdown"];

// What the user keeps on the service, shown as it is.
const KNOWLEDGE = [
  {
    id: "k-1",
    title: "Platform notes",
    kind: "knowledge",
    content: `Deploy pipeline ${"canary-rollout-with-automatic-rollback-and-staged-traffic-shifting-".repeat(4)}end. Postgres tuning notes follow.`,
    enabled: true,
  },
  { id: "k-2", title: "Resume", kind: "knowledge", content: "Ten years of Go.", enabled: false },
];
const INTERVIEW = {
  id: "iv-1",
  body: { title: "Platform interview" },
  createdAt: "2026-03-01T09:00:00.000Z",
  transcript: [
    { id: "s1", source: "system", text: "Tell me about a hard bug you fixed last year.", startedAt: 1 },
    { id: "m1", source: "microphone", text: "A race in the cache layer under load.", startedAt: 2 },
  ],
  turnRequests: [],
  turns: [{ question: "Tell me about a hard bug you fixed last year.", userAnswer: "A race in the cache layer.", assistantAnswer: "Use STAR." }],
  finished: { durationSeconds: 1260, at: 3 },
};
// A screenshot answer with a table wider than the panel, words that must not break, a long
// link and a code block.
const TABLE_ANSWER = [
  "## 结果 Result",
  "",
  "| 指标 | 目标值 | 实测 | 说明 |",
  "| --- | --- | --- | --- |",
  "| 吞吐量 | 2000m/s | 1850m/s | 峰值时段的平均吞吐量，单位为每秒消息数 |",
  "| 延迟 | p99 < 20ms | p99 18ms | measured over 24 hours with synthetic load |",
  "| 可用性 | 99.95% | 99.97% | https://status.example.com/incidents/2026/03/platform-queue-latency-regression-report |",
  "",
  "See https://docs.example.com/a/very/long/path/that/keeps/going/and/going/without/any/break/at/all/index.html for details.",
  "",
  "```python",
  "def throughput(messages: int, seconds: float) -> float:",
  "    return messages / seconds",
  "```",
].join("\n");
const PERMISSION_ERROR = "SCREEN_CAPTURE_PERMISSION_REQUIRED: 请在系统设置中允许 Corvane 录制屏幕，再返回这里重新截图。";
const SIGNED_OUT = { authenticated: false, accessToken: null, accessTokenExpiresAt: null, sessionExpiresAt: null };
const DEVICE_CODE = {
  deviceCode: "dc-1",
  userCode: "WXYZ-2345",
  verificationUri: "http://127.0.0.1:3000/zh/desktop/device?code=dc-1",
  expiresIn: 600,
  interval: 60,
};

let harness;
before(async () => {
  mkdirSync(SWEEP_DIR, { recursive: true });
  harness = await startHarness({ scrollbars: true });
});
after(async () => {
  await harness?.close();
});

/** The sweep of one size: its own fake service, and what its screens found. */
async function startSweep(size) {
  return { size, service: await startFakeService({ port: 0 }), problems: [] };
}

/** A size in one language; `t` gives the text a user reads for a Chinese text of the table. */
function inLanguage(sweep, language) {
  return { ...sweep, language, t: (zh) => (language === "en" ? ENGLISH.get(zh) ?? zh : zh) };
}

const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

/** Waits until the viewport is the window the page sized, and the page has stopped changing. */
async function settle(app, { size }) {
  let last = "";
  for (let round = 0; round < 60; round += 1) {
    await frames(app.page);
    const width = Math.round(app.fake.window.width / size.scale);
    const height = Math.round(app.fake.window.height / size.scale);
    const viewport = app.page.viewportSize();
    if (viewport.width !== width || viewport.height !== height) {
      await app.page.setViewportSize({ width, height });
      last = "";
      continue;
    }
    const seen = `${width}x${height} ${await app.page.evaluate(() => document.body.innerHTML)}`;
    if (seen === last) return;
    last = seen;
  }
}

/**
 * Checks the screen on show and saves its picture; with `end`, a screen that scrolls as a whole
 * (the framed ones) also as scrolled to its end.
 */
async function screen(app, current, name, { end = false } = {}) {
  await settle(app, current);
  const file = `${current.size.name}-${current.language}-${name}`;
  await app.page.screenshot({ path: path.join(SWEEP_DIR, `${file}.png`) });
  const scroller = app.page.locator(".setup-screen");
  if (end && (await scroller.evaluate((box) => box.scrollHeight > box.clientHeight).catch(() => false))) {
    await scroller.evaluate((box) => {
      box.scrollTop = box.scrollHeight;
    });
    await frames(app.page);
    await app.page.screenshot({ path: path.join(SWEEP_DIR, `${file}-end.png`) });
    await scroller.evaluate((box) => {
      box.scrollTop = 0;
    });
  }
  const found = await app.page.evaluate(inspectScreen, {
    english: current.language === "en",
    fixedTexts: FIXED_TEXTS,
    userData: USER_DATA,
  });
  const reported = await app.page.evaluate(() => window.__sweepErrors.splice(0));
  for (const line of [...found, ...reported]) current.problems.push(`${file}: ${line}`);
}

async function open(current, { host = {}, hash } = {}) {
  const { size, service } = current;
  return openDesktopApp(harness, service, {
    hash,
    locale: current.language === "en" ? "en-US" : "zh-CN",
    window: size.window,
    viewport: size.viewport,
    deviceScaleFactor: size.scale,
    beforeLoad: (page) =>
      page.addInitScript(() => {
        // What the engine reports as page errors, its warnings about layout loops among them.
        window.__sweepErrors = [];
        window.addEventListener("error", (event) => window.__sweepErrors.push(`page error: ${event.message}`));
      }),
    host: { "plugin:opener|open_url": () => null, request_onboarding_permission: () => null, ...host },
  });
}

/**
 * Switches the interface language: with the screen's own select where it has one, else as
 * another window of the application does (its write of the stored language reaches this one).
 */
async function switchLanguage(app, language) {
  const { page } = app;
  const select = page.locator(".language-select select, .language-page select").first();
  if (await select.count()) {
    await select.selectOption(language);
  } else {
    await page.evaluate((value) => {
      const key = "cvn.desktop.ui-language";
      const oldValue = localStorage.getItem(key);
      localStorage.setItem(key, value);
      window.dispatchEvent(new StorageEvent("storage", { key, oldValue, newValue: value, storageArea: localStorage }));
    }, language);
  }
  await page.waitForFunction((value) => document.documentElement.lang === value, language);
}

/** The screen on show in Chinese, then in English, then back in Chinese. */
async function bothLanguages(app, sweep, name, options) {
  await screen(app, inLanguage(sweep, "zh"), name, options);
  await switchLanguage(app, "en");
  await screen(app, inLanguage(sweep, "en"), name, options);
  await switchLanguage(app, "zh");
}

/** Onboarding, the loading overlay, the sign-in screen, with an error, then with the code. */
async function sweepFramed(sweep) {
  let permissions = { ...GRANTED, microphone: "missing", systemAudio: "unknown" };
  const session = deferred();
  let begun = 0;
  const app = await open(inLanguage(sweep, "zh"), {
    host: {
      get_onboarding_permissions: () => permissions,
      refresh_desktop_session: () => session.promise,
      begin_desktop_auth: () => {
        begun += 1;
        // A blank failure: the screen shows its own text for a failed connect.
        if (begun === 1) throw "";
        return DEVICE_CODE;
      },
      poll_desktop_auth: () => SIGNED_OUT,
    },
  });
  const { page } = app;
  try {
    await page.locator(".permission-row button:not([disabled])").first().waitFor();
    await bothLanguages(app, sweep, "onboarding", { end: true });
    permissions = GRANTED;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".float-loading").waitFor();
    await bothLanguages(app, sweep, "loading", { end: true });
    session.resolve(SIGNED_OUT);
    await page.locator(".signin-connect:not([disabled])").waitFor();
    await bothLanguages(app, sweep, "signin", { end: true });
    await page.locator(".signin-connect").click();
    await page.locator(".signin-error").waitFor();
    await bothLanguages(app, sweep, "signin-error", { end: true });
    await page.locator(".signin-connect").click();
    await page.locator(".signin-user-code").waitFor();
    await bothLanguages(app, sweep, "signin-code", { end: true });
  } finally {
    await app.close();
  }
}

/** The region overlay before and after its first corner. */
async function sweepRegion(sweep) {
  const { size } = sweep;
  const app = await open(inLanguage(sweep, "zh"), { hash: "#capture-region", host: { finish_region_capture: () => null } });
  const { page } = app;
  try {
    // The region window covers its display; here, the page's viewport as it was opened.
    app.fake.window.width = size.viewport.width * size.scale;
    app.fake.window.height = size.viewport.height * size.scale;
    await page.locator(".region-capture-hint").waitFor();
    await bothLanguages(app, sweep, "region");
    await page.mouse.click(60, 120);
    await page.mouse.move(300, 260);
    await page.locator(".region-capture-selection").waitFor();
    await bothLanguages(app, sweep, "region-corner");
  } finally {
    await app.close();
  }
}

/** The signed-in overlay: its screens in Chinese, then the same after a switch to English. */
async function sweepOverlay(sweep) {
  const { service } = sweep;
  service.state.knowledge.documents = structuredClone(KNOWLEDGE);
  service.state.interviews.push(structuredClone(INTERVIEW));
  service.setRoute("POST", "/api/interviews/screenshot", { status: 200, body: { answer: TABLE_ANSWER, sessionId: "ss-1" } });
  let captureFailure = null;
  const chinese = inLanguage(sweep, "zh");
  const english = inLanguage(sweep, "en");
  const app = await open(chinese, {
    host: {
      capture_screenshot: () => {
        if (captureFailure) throw captureFailure;
        return CAPTURED;
      },
    },
  });
  const failCapture = (failure) => {
    captureFailure = failure;
  };
  try {
    await app.page.locator(".float-toolbar .float-capture").waitFor();
    await overlayScreens(app, chinese, failCapture);
    // The language page, as a user switches it: the whole overlay changes at once, the
    // toolbar and the queued screenshot beside the open panel included.
    await openSettings(app);
    await app.page.getByRole("button", { name: chinese.t("语言设置") }).click();
    await switchLanguage(app, "en");
    await app.page.getByText(english.t("识别语言")).first().waitFor();
    await screen(app, english, "language");
    await closeSettings(app);
    await overlayScreens(app, english, failCapture);
  } finally {
    await app.close();
  }
}

async function openSettings(app) {
  const { page } = app;
  if (!(await page.locator("#float-settings").count())) await page.locator(".float-settings-trigger").click();
  const back = page.locator(".float-settings-heading button").first();
  if (await back.count()) await back.click();
  await page.locator(".desktop-settings-root").waitFor();
}

async function closeSettings(app) {
  if (await app.page.locator("#float-settings").count()) await app.page.locator(".float-settings-trigger").click();
  await app.page.locator("#float-settings").waitFor({ state: "detached" });
}

/** Opens a settings page from the home page by the buttons on the way; `ready` shows it is there. */
async function visit(app, current, name, steps, ready) {
  const { page } = app;
  await openSettings(app);
  for (const step of steps) {
    if (typeof step === "function") await step(page);
    else await page.getByRole("button", { name: current.t(step), exact: true }).first().click();
  }
  await page.locator(ready).first().waitFor();
  await screen(app, current, name);
}

/** The overlay's screens; they end with a screenshot queued. */
async function overlayScreens(app, current, failCapture) {
  const { page, t } = { ...app, t: current.t };
  await screen(app, current, "toolbar");

  await openSettings(app);
  await page.locator(".settings-version").waitFor();
  await screen(app, current, "settings");
  const pages = [
    ...(current.language === "zh" ? [["language", ["语言设置"], ".language-page"]] : []),
    ["models", ["模型快捷切换"], ".model-pool-settings"],
    ["preflight", ["双路实时转录 · 检查设备"], ".preflight-page"],
    ["voice", ["语音设置"], ".voice-settings"],
    ["transcript", ["语音设置", "查看实时转录"], ".transcript-pane"],
    ["knowledge", ["知识库"], ".knowledge-entry"],
    [
      "advanced",
      [
        "高级设置",
        async (tab) => {
          for (const summary of await tab.locator(".advanced-page summary").all()) await summary.click();
        },
      ],
      ".shortcut-editor-fields",
    ],
    ["account", [(tab) => tab.locator(".settings-account-name").click()], ".account-page"],
    ["budget", [(tab) => tab.locator(".settings-account-name").click(), (tab) => tab.locator(".account-page .settings-wide-button").click()], ".budget-panel"],
    ["review", ["高级设置", "面试复盘"], ".history-entry"],
  ];
  for (const [name, steps, ready] of pages) await visit(app, current, name, steps, ready);

  // The interview's detail (narrow layouts show it once an entry is chosen) and its report.
  if (!(await page.locator(".review-panel").isVisible())) {
    await page.getByRole("button", { name: /Platform interview/ }).first().click();
  }
  await page.locator(".review-submit, .review-report").first().waitFor();
  await screen(app, current, "review-detail");
  if (await page.locator(".review-submit").count()) {
    await page.locator(".review-submit").click();
    await page.locator(".review-report").waitFor();
    await screen(app, current, "review-report");
  }

  await closeSettings(app);
  await page.locator(".float-pair").click();
  await page.locator(".device-link").waitFor();
  await screen(app, current, "pair");
  await closeSettings(app);

  // A screenshot queued, its settings page, its answer.
  await capture(page);
  await screen(app, current, "queued");
  await visit(app, current, "screenshot", ["高级设置", "截图预览与导入"], ".screenshot-crop-frame");
  await closeSettings(app);
  await page.locator(".float-solve").click();
  await page.locator(".float-answer-markdown table").waitFor();
  await screen(app, current, "answer");

  // The screen-recording panel, then back to a clean overlay.
  failCapture(PERMISSION_ERROR);
  await page.locator(".float-reset").click();
  await page.locator(".float-capture").click();
  await page.locator(".float-permission-panel").waitFor();
  await screen(app, current, "permission");
  failCapture(null);
  await page.getByRole("button", { name: t("关闭权限提示") }).click();
  await page.locator(".float-permission-panel").waitFor({ state: "detached" });
  await capture(page);
}

/** Takes a screenshot with the toolbar's button and waits for it in the queue. */
async function capture(page) {
  const queued = await page.locator(".screenshot-thumbnail").count();
  await page.locator(".float-capture").click();
  await page.locator(".screenshot-thumbnail").nth(queued).waitFor();
}

// The sizes run side by side, each against its own service.
describe("every screen as a user sees it", { concurrency: SIZES.length }, () => {
  for (const size of SIZES) {
    test(`${size.name}: ${size.viewport.width} × ${size.viewport.height} at scale ${size.scale}`, async () => {
      const sweep = await startSweep(size);
      try {
        await sweepFramed(sweep);
        await sweepRegion(sweep);
        await sweepOverlay(sweep);
      } finally {
        await sweep.service.close();
      }
      assert.deepEqual(sweep.problems, []);
    });
  }
});
