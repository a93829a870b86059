// A linked phone driving the main window: the page as built (build-test/web-dist), the root
// component on its real hooks, the link set up from the pair page through the fake service's
// signalling, and the phone as a second page in the same Chromium (the fake service's phone
// page) over a real WebRTC data channel. Run inside `unshare -n` with the loopback up: the
// test build has no STUN server, and the phone page, with the microphone granted, offers its
// loopback address.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { BUILD_API, openDesktopApp } from "./desktop-app.mjs";
import { startHarness, until } from "./harness.mjs";

const PREFERENCES_KEY = "cv-answer-preferences-v1";

let service;
let harness;
const opened = [];
const phones = []; // the phones' browser contexts

before(async () => {
  service = await startFakeService({ port: 0, relayPort: 0 });
  harness = await startHarness({ args: ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"] });
});
async function closeAll() {
  while (phones.length) await phones.pop().close().catch(() => {});
  while (opened.length) await opened.pop().close();
}
after(async () => {
  await closeAll();
  await harness?.close();
  await service?.close();
});
beforeEach(async () => {
  await closeAll();
  service.reset();
  service.state.relay.origin = harness.origin;
});

async function openApp(options) {
  const app = await openDesktopApp(harness, service, options);
  opened.push(app);
  await app.page.locator(".float-toolbar .float-capture").waitFor();
  return app;
}

/**
 * The phone page at the address the pair page shows (its origin the build's, so here this
 * run's service). The phone: send(text), command(sequence, command), receipts(), desktop()
 * (the desktop state of the latest snapshot).
 */
async function openPhone(app, url) {
  const context = await app.context.browser().newContext();
  phones.push(context);
  await context.grantPermissions(["microphone"], { origin: service.url });
  const page = await context.newPage();
  const phone = {
    send: (text) => page.evaluate((message) => window.phone.send(message), text),
    command: (sequence, command) => page.evaluate(([s, c]) => window.phone.command(s, c), [sequence, command]),
    receipts: () => page.evaluate(() => window.phone.receipts),
    desktop: () => page.evaluate(() => window.phone.latest()?.desktop),
  };
  await page.goto(url.replace(BUILD_API, service.url));
  await page.waitForFunction(() => window.phone.state === "open");
  return phone;
}

/**
 * Links a phone through the toolbar's pair button (which starts an idle link by itself) and
 * waits for its first snapshot; settings closed.
 */
async function linkPhone(app) {
  const { page } = app;
  await page.locator(".float-pair").click();
  const url = await until("the phone's address", async () => {
    const field = page.locator(".device-link-url");
    return (await field.count()) > 0 && (await field.inputValue());
  });
  const phone = await openPhone(app, url);
  await page.locator(".device-link.device-link-connected").waitFor();
  await until("the first snapshot", () => phone.desktop());
  await page.locator(".float-settings-trigger").click();
  await page.locator(".device-link").waitFor({ state: "detached" });
  return phone;
}

/** Sends `command` as the phone's next command and waits for its receipt. */
async function receiptOf(phone, sequence, command) {
  const before = (await phone.receipts()).length;
  await phone.command(sequence, command);
  return (await until(`the receipt of ${sequence}`, async () => (await phone.receipts()).slice(before)[0]));
}

const receipt = (sequence, status, message = "") => ({ type: "command-receipt", sequence, status, message });
const requested = (pattern) => service.log().filter((entry) => entry.method === "POST" && pattern.test(entry.path));

describe("a linked phone drives the main window", () => {
  test("record-start: refused with the confirmation on a low balance, the budget page opened; once the balance allows, confirmed after the start; record-stop", async () => {
    service.state.account.remainingCredits = 50;
    const app = await openApp();
    const { page } = app;
    await page.locator(".budget-notice").waitFor();
    const phone = await linkPhone(app);

    assert.deepEqual(await receiptOf(phone, 1, { action: "record-start" }), receipt(1, "rejected", "请在客户端确认面试积分预估后开始录音。"));
    await page.locator(".budget-panel .budget-shortfall").waitFor();
    assert.deepEqual(await app.callsOf("start_capture"), []);
    assert.deepEqual(requested(/^\/api\/interviews\//), [], "no relay credentials, no interview record");

    // Topped up: the budget page reads the balance again, and the phone may start.
    service.state.account.remainingCredits = 1000;
    await page.locator(".budget-refresh").click();
    await page.locator(".budget-balance", { hasText: "1000" }).waitFor();
    await page.locator(".budget-refresh:not([disabled])").waitFor();
    assert.equal(await page.locator(".budget-shortfall").count(), 0);
    assert.deepEqual(await receiptOf(phone, 2, { action: "record-start" }), receipt(2, "dispatched"));
    // The receipt follows the start: the capture runs, with the relay's session.
    const [tokenReply] = requested(/realtime-transcription-token$/);
    assert.ok(tokenReply, "relay credentials fetched");
    const [started] = await app.callsOf("start_capture");
    assert.equal(started.sessionId, service.state.relayTokens[0].sessionId);
    await page.locator(".float-recording").waitFor();
    assert.equal(await page.locator(".budget-panel").count(), 0, "the start closed the settings");
    await until("the phone sees the recording", async () => (await phone.desktop())?.recording === true);

    const stopsBefore = (await app.callsOf("stop_capture")).length;
    assert.deepEqual(await receiptOf(phone, 3, { action: "record-stop" }), receipt(3, "dispatched"));
    assert.equal((await app.callsOf("stop_capture")).length - stopsBefore, 1, "one stop");
    await until("the interview finished", () => requested(/\/finish$/).length === 1);
    await until("the phone sees the stop", async () => (await phone.desktop())?.recording === false);
    assert.deepEqual(app.errors, []);
  });

  test("voice-model: a listed model is dispatched, stored and shown; an unlisted one refused; repeated, stale and malformed texts get no receipt and change nothing", async () => {
    service.state.models.voice = service.state.models.voice.filter((option) => option.value !== "openai/gpt-5.6-terra");
    const app = await openApp({ locale: "en-US" });
    const { page } = app;
    const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "null"), PREFERENCES_KEY);
    const phone = await linkPhone(app);

    assert.deepEqual(await receiptOf(phone, 1, { action: "voice-model", value: "openai/gpt-5.6-luna" }), receipt(1, "dispatched"));
    await until("the choice stored", async () => (await stored())?.modelChoice === "openai/gpt-5.6-luna");
    await until("the phone sees the choice", async () => (await phone.desktop())?.voiceModel === "openai/gpt-5.6-luna");
    // A model the service does not offer now, though the page knows its name.
    assert.deepEqual(
      await receiptOf(phone, 2, { action: "voice-model", value: "openai/gpt-5.6-terra" }),
      receipt(2, "rejected", "Model unavailable"),
    );

    // Each of these would change the choice (or run something) if it were taken; the concise
    // switch behind them is answered, so anything they had answered would have come first.
    const ignored = [
      JSON.stringify({ type: "command", sequence: 2, command: { action: "voice-model", value: "google/gemini-2.5-flash" } }),
      JSON.stringify({ type: "command", sequence: 1, command: { action: "voice-model", value: "z-ai/glm-5.3-flash" } }),
      '{"type":"command","sequence":3,"command":{"action":"voice-model","value":"chinese"}',
      "voice-model chinese",
      '{"type":"command","sequence":4,"command":{"action":"__proto__","value":"chinese"}}',
      '{"type":"command","sequence":5,"command":{"action":"constructor"}}',
      '{"type":"command","sequence":6,"command":{"action":"voice-model","value":"chinese","model":"chinese"}}',
      '{"type":"command","sequence":7,"command":{"action":"record-start","value":true}}',
    ];
    for (const text of ignored) await phone.send(text);
    assert.deepEqual(await receiptOf(phone, 8, { action: "concise", value: true }), receipt(8, "dispatched"));
    assert.deepEqual((await phone.receipts()).map((r) => r.sequence), [1, 2, 8]);
    await until("the concise answers stored", async () => (await stored()).responseLength === "short");
    assert.equal((await stored()).modelChoice, "openai/gpt-5.6-luna");
    assert.deepEqual(await app.callsOf("start_capture"), []);

    // Shown on the settings home, and again after a reload from what was stored.
    const shownChoice = async () => {
      await page.locator(".float-settings-trigger").click();
      const select = page.locator(".desktop-settings-root").getByLabel("Answer model");
      await select.locator("option[value='openai/gpt-5.6-luna']").waitFor({ state: "attached" });
      return select.inputValue();
    };
    assert.equal(await shownChoice(), "openai/gpt-5.6-luna");
    await page.reload();
    await page.locator(".float-toolbar .float-capture").waitFor();
    assert.equal(await shownChoice(), "openai/gpt-5.6-luna");
    assert.deepEqual(app.errors, []);
  });
});
