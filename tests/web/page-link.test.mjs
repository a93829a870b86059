// The phone link in Chromium over real WebRTC: the test page (fixtures/link) mounts the hook
// and the pair panel, the fake service relays the set-up, and werift plays the phone
// (tests/web/phone.mjs). Run inside `unshare -n` with the loopback up: the page's build has
// no STUN server and the only candidate is the phone's 127.0.0.1.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import jsQR from "jsqr";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { buildFixture, startHarness } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";
import { connectPhone, until } from "./phone.mjs";

const BUSY = "另一项操作正在执行，请稍后重试。 / Another operation is running.";

let service;
let harness;
let fixture;
const phones = [];

before(async () => {
  service = await startFakeService({ port: 0 });
  fixture = await buildFixture("link", { __CVN_API_ORIGIN__: JSON.stringify(service.url), __CVN_STUN_URLS__: "[]" });
  harness = await startHarness({
    root: fixture.outDir,
    args: ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"],
  });
});
after(async () => {
  for (const phone of phones) await phone.close().catch(() => {});
  await harness?.close();
  await service?.close();
  await fixture?.remove();
});
beforeEach(() => {
  service.reset();
  for (const token of ["tok", "tok-2", "tok-3"]) issueAccessToken(service, { token });
});

async function openLink({ host = {}, beforeLoad } = {}) {
  const view = await harness.openPage({ path: "/?locale=en", locale: "en-US", host: { ...hostHttp([service.url]), ...host }, beforeLoad });
  const state = () => view.page.evaluate(() => window.__link.state());
  const statusIs = (status) => until(`status ${status}`, async () => (await state()).status === status);
  return { ...view, state, statusIs };
}

const signals = (action) =>
  service
    .log()
    .filter((entry) => entry.method === "POST" && entry.path === "/api/desktop/link")
    .map((entry) => ({ ...JSON.parse(entry.body), bearer: entry.headers.authorization }))
    .filter((signal) => signal.action === action);

/** Starts a link from the panel and connects a phone to the address it shows. */
async function linkPhone(view) {
  await view.page.locator(".device-link-start").click();
  const url = await until("the address", async () => (await view.state()).url);
  const phone = await connectPhone(service.url, url);
  phones.push(phone);
  await phone.opened;
  await view.statusIs("connected");
  return phone;
}

/** The QR image on show, decoded with jsqr from its pixels. */
async function decodeQr(page) {
  const image = page.locator("img.device-link-qr");
  await image.waitFor();
  const pixels = await image.evaluate(async (element) => {
    await element.decode();
    const canvas = document.createElement("canvas");
    canvas.width = element.naturalWidth;
    canvas.height = element.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(element, 0, 0);
    const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
    return { data: Array.from(data), width, height };
  });
  return jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height)?.data ?? null;
}

describe("linking a phone", () => {
  test("the QR code reads as the address of prepare's id and token; the opened channel carries the snapshot in parts", async () => {
    const view = await openLink();
    const { page } = view;
    await page.locator(".device-link-start").click();
    const decoded = await decodeQr(page);
    const [prepare] = signals("prepare");
    assert.equal(decoded, `${service.url}/en/desktop/link#id=${prepare.id}&token=${prepare.token}`);
    assert.equal(await page.locator(".device-link-url").inputValue(), decoded);
    assert.match(await page.locator(".device-link").getAttribute("class"), /device-link-(creating|waiting)/);
    const [publish] = await until("the offer", () => signals("publish").length > 0 && signals("publish"));
    assert.equal(publish.id, prepare.id);
    assert.match(publish.offer, /a=sctp-port|m=application/);

    const phone = await connectPhone(service.url, decoded);
    phones.push(phone);
    await phone.opened;
    await view.statusIs("connected");
    assert.equal(phone.label, "cvn-live-view");
    assert.equal(await page.locator(".device-link-qr").count(), 0, "the QR code goes once the channel is open");
    assert.equal(await page.locator(".device-link-switch input").count(), 1);
    await until("the record closed", () => signals("close").some((signal) => signal.id === prepare.id));

    const first = await until("the first snapshot", () => phone.latest());
    assert.equal(first.revision, 1);
    assert.deepEqual(first.snapshot.desktop, await page.evaluate(() => window.__link.desktopState));
    // An emoji whose two halves fall on either side of the first part's end.
    const answerStart = first.text.indexOf('"answer":"') + '"answer":"'.length;
    const answer = `${"a".repeat(2999 - answerStart)}😀${"b".repeat(4000)}`;
    await page.evaluate((text) => window.__link.set({ answer: text }), answer);
    const second = await until("the second snapshot", () => phone.latest()?.revision === 2 && phone.latest());
    assert.equal(second.snapshot.answer, answer);
    const pieces = phone.messages.map((text) => JSON.parse(text)).filter((m) => m.type === "snapshot-part" && m.revision === 2);
    assert.deepEqual(pieces.map((m) => [m.part, m.total]), [[0, 3], [1, 3], [2, 3]]);
    assert.equal(pieces[0].text.charCodeAt(2999), 0xd83d, "the first part ends on the emoji's first half");
    assert.ok(pieces.every((m) => m.text.length <= 3000));

    // Nothing changed, nothing sent.
    const sent = phone.messages.length;
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(phone.messages.length, sent);
    assert.deepEqual(view.errors, []);
  });

  test("commands: one run per sequence, the transcript switch kept here, the reader's scrolls forwarded", async () => {
    const view = await openLink();
    const phone = await linkPhone(view);
    const { page } = view;
    phone.command(1, { action: "concise", value: true });
    phone.command(1, { action: "concise", value: true });
    phone.command(2, { action: "transcript", value: true });
    await until("two receipts", () => phone.receipts.length >= 2);
    assert.deepEqual(phone.receipts.map((r) => [r.sequence, r.status, r.message]), [[1, "dispatched", ""], [2, "dispatched", ""]]);
    assert.deepEqual(await page.evaluate(() => window.__link.commands), [{ action: "concise", value: true }]);
    assert.equal((await view.state()).syncTranscript, true);
    assert.equal(await page.locator(".device-link-switch input").isChecked(), true);
    await page.evaluate(() => window.__link.set({ segments: [{ source: "system", text: "Tell me about yourself." }] }));
    await until("the transcript on the phone", () => phone.latest()?.snapshot.transcript.length === 1);

    await page.evaluate(() => window.__link.failWith("solve", "Capture a screenshot first"));
    phone.command(3, { action: "solve" });
    await until("the refusal", () => phone.receipts.length === 3);
    assert.deepEqual(phone.receipts[2], { type: "command-receipt", sequence: 3, status: "rejected", message: "Capture a screenshot first" });

    for (const direction of [1, -1, 2]) await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("cvn:reader-scroll", { detail })), direction);
    await until("two scrolls", () => phone.scrolls.length === 2);
    assert.deepEqual(phone.scrolls.map((s) => s.direction), [1, -1]);
    assert.equal(phone.scrolls[1].sequence, phone.scrolls[0].sequence + 1);

    phone.disconnect();
    await view.statusIs("idle");
    assert.equal((await view.state()).error, "");
    await until("the phone's channel closed", () => phone.closed());
  });

  test("a hostile phone: refused messages get no receipt, 500 commands during a slow record-start are refused, snapshots go on", async () => {
    const view = await openLink();
    const phone = await linkPhone(view);
    const { page } = view;
    await page.evaluate(() => window.__link.hold("record-start"));
    phone.command(1, { action: "record-start" });
    await until("the start under way", () => page.evaluate(() => window.__link.commands.length === 1));
    for (const message of [
      JSON.stringify({ type: "command", sequence: 2, command: { action: "concise", value: true }, pad: "x".repeat(1024) }),
      Buffer.from(JSON.stringify({ type: "command", sequence: 3, command: { action: "capture" } })),
      "{not json",
      '{"type":"command","sequence":4,"command":{"action":"capture","value":true}}',
      '{"type":"command","sequence":5,"command":{"action":"concise","value":"true"}}',
      '{"type":"command","sequence":6,"command":{"__proto__":{"action":"capture"}}}',
      '{"type":"command","sequence":1.5,"command":{"action":"capture"}}',
    ]) {
      phone.send(message);
    }
    for (let sequence = 10; sequence < 510; sequence += 1) phone.command(sequence, { action: "capture" });
    await until("500 refusals", () => phone.receipts.length >= 500, 30_000);
    assert.ok(phone.receipts.every((r) => r.status === "rejected" && r.message === BUSY));
    assert.deepEqual([phone.receipts[0].sequence, phone.receipts.at(-1).sequence], [10, 509]);

    const revision = phone.latest().revision;
    await page.evaluate(() => window.__link.set({ answer: "still flowing" }));
    await until("a snapshot during the start", () => phone.latest().revision > revision);
    await page.evaluate(() => window.__link.release("record-start"));
    await until("the start's receipt", () => phone.receipts.length === 501);
    assert.deepEqual(phone.receipts.at(-1), { type: "command-receipt", sequence: 1, status: "dispatched", message: "" });
    assert.deepEqual(await page.evaluate(() => window.__link.commands), [{ action: "record-start" }]);
    assert.equal((await view.state()).status, "connected");
    assert.deepEqual(view.errors, []);
  });
});

describe("the link and the session", () => {
  test("a renewal keeps the link and its requests carry the new token; sign-out ends it; a second link's first command is answered", async () => {
    const view = await openLink();
    const { page } = view;
    await page.locator(".device-link-start").click();
    await until("a poll", () => signals("poll").length > 0);
    await page.evaluate(() => window.__link.set({ token: "tok-2" }));
    await until("a poll with the new token", () => signals("poll").some((signal) => signal.bearer === "Bearer tok-2"));
    const phone = await connectPhone(service.url, (await view.state()).url);
    phones.push(phone);
    await phone.opened;
    await view.statusIs("connected");
    await page.evaluate(() => window.__link.set({ token: "tok-3" }));
    phone.command(1, { action: "knowledge", value: false });
    await until("the receipt after the renewal", () => phone.receipts.length === 1);
    assert.equal((await view.state()).status, "connected");

    await page.evaluate(() => window.__link.set({ token: "" }));
    await view.statusIs("idle");
    await until("the first phone's channel closed", () => phone.closed());

    await page.evaluate(() => window.__link.set({ token: "tok" }));
    const second = await linkPhone(view);
    second.command(1, { action: "answer" });
    await until("the second link's receipt", () => second.receipts.length === 1);
    assert.deepEqual(second.receipts[0], { type: "command-receipt", sequence: 1, status: "dispatched", message: "" });

    // Signing out before any phone answered closes the signalling record with the last token.
    await page.locator(".device-link-status button").click();
    await view.statusIs("idle");
    await page.locator(".device-link-start").click();
    await until("a poll of the third link", () => signals("poll").some((signal) => signal.bearer === "Bearer tok"));
    const third = signals("prepare").at(-1).id;
    await page.evaluate(() => window.__link.set({ token: "" }));
    await view.statusIs("idle");
    await until("the third link closed", () => signals("close").some((signal) => signal.id === third && signal.bearer === "Bearer tok"));
  });

  test("failed set-up: a refused prepare, polls that are no JSON or whose answer cannot be set; Reconnect, Open and Copy", async () => {
    const opened = [];
    const view = await openLink({
      host: { "plugin:opener|open_url": ({ url }) => { opened.push(url); throw "no browser"; } },
      beforeLoad: (page) => page.context().grantPermissions(["clipboard-read", "clipboard-write"]),
    });
    const { page } = view;
    service.setRoute("POST", "/api/desktop/link", { status: 500, body: { error: "down" }, times: 1 });
    await page.locator(".device-link-start").click();
    await view.statusIs("failed");
    assert.equal(await page.locator(".device-link-error").innerText(), "Could not create connection. Check your network and try again.");
    assert.equal(await page.locator(".device-link-start").innerText(), "Reconnect");

    await page.locator(".device-link-start").click();
    await until("the address", async () => (await view.state()).url);
    await page.getByRole("button", { name: "Open in browser ↗" }).click();
    await page.getByText("Could not open. Please copy the link.").waitFor();
    assert.deepEqual(opened, [(await view.state()).url]);
    await page.getByRole("button", { name: "Copy link" }).click();
    await page.getByText("Copied").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), (await view.state()).url);
    await view.statusIs("waiting");
    // Two polls that are no JSON, then an answer the peer connection refuses: that is a reply,
    // so the count starts again and the refusal is one failure; polling goes on. Three broken
    // polls in a row then end the link.
    const broken = (times) =>
      service.setRoute("POST", "/api/desktop/link", { status: 200, headers: { "content-type": "application/json" }, body: "<html>", times });
    broken(2);
    const pollsBefore = signals("poll").length;
    await until("two broken polls", () => signals("poll").length >= pollsBefore + 2);
    service.setRoute("POST", "/api/desktop/link", { status: 200, body: { answer: "v=0 not an answer" }, times: 1 });
    await until("the refused answer", () => signals("poll").length >= pollsBefore + 3);
    broken(3);
    await until("polling after the refusal", () => signals("poll").length >= pollsBefore + 4);
    assert.equal((await view.state()).status, "waiting");
    await view.statusIs("failed");
    assert.equal(await page.locator(".device-link-error").innerText(), "Pairing is unavailable. Please try again.");
    assert.deepEqual(view.errors, []);
  });
});
