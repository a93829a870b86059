// The screenshot solver in Chromium: the real hook, encoder and cropper on a test page
// (fixtures/screenshot), the display and capture commands answered here, the solve requests
// sent to the fake service through the host's HTTP wire.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { REQUEST_KEYS } from "../../tools/fake-service/routes/screenshot.mjs";
import { fixtureSuite } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";
import { declaredPng, flatPng, imageDataUrl, noisePng, pngOf } from "./png.mjs";

const SOLVE_PATH = "/api/interviews/screenshot";
const DISPLAYS = [{ id: 5, name: "Virtual-1", width: 1920, height: 1080, primary: true }];

const suite = fixtureSuite("screenshot", { token: ["tok", "tok2"] });
let service;
let harness;
beforeEach(() => {
  ({ service, harness } = suite);
});

/** Opens the test page; `captures` are the answers of capture_screenshot, in order. */
async function openSolver({ locale = "zh", captures = [], beforeLoad } = {}) {
  const queue = [...captures];
  const view = await harness.openPage({
    path: `/?locale=${locale}`,
    beforeLoad,
    host: {
      ...hostHttp([service.url]),
      list_screenshot_displays: () => DISPLAYS,
      capture_screenshot: () => {
        const next = queue.shift();
        if (next instanceof Error) throw next.message;
        return next ?? null;
      },
    },
  });
  view.captures = queue;
  await view.page.waitForFunction(() => window.cvnTest?.solver.displayId === 5);
  return view;
}

const stateOf = async (page) => JSON.parse(await page.locator("#state").textContent());
const waitState = (page, predicate, arg) =>
  page.waitForFunction(
    ([source, value]) => new Function("state", "arg", `return (${source})(state, arg)`)(JSON.parse(document.querySelector("#state").textContent), value),
    [predicate.toString(), arg],
  );
const idle = (page) => waitState(page, (state) => state.busy === "");
const solves = () => service.log().filter((entry) => entry.path === SOLVE_PATH);

async function capture(view, count = 1) {
  for (let i = 0; i < count; i += 1) {
    const before = (await stateOf(view.page)).images.length;
    await view.page.evaluate(() => window.cvnTest.solver.capture());
    await waitState(view.page, (state, n) => state.images.length === Math.min(5, n + 1) && state.busy === "", before);
  }
}

async function importFile(page, file) {
  await page.locator("#import").setInputFiles(file);
  // The import takes the busy flag in the change handler and holds it until it is done.
  await idle(page);
  return stateOf(page);
}

describe("images made in the page", () => {
  test("encoding: PNG within the bound, else JPEG, else nothing; an empty canvas gives nothing", async () => {
    const view = await openSolver();
    const encode = (kind, width, height) => view.page.evaluate(([k, w, h]) => window.cvnTest.encode(k, w, h), [kind, width, height]);
    const small = await encode("flat", 64, 64);
    assert.equal(small.prefix, "data:image/png;base64,");
    const noisy = await encode("noise", 1000, 1000);
    assert.equal(noisy.prefix, "data:image/jpeg;base64,");
    assert.ok(noisy.bytes <= 2_000_000, `${noisy.bytes} bytes`);
    assert.equal(await encode("noise", 3840, 2160), null);
    assert.equal(await encode("empty", 0, 0), null);
    await view.close();
  });

  test("import: PNG or JPEG within the limits, flattened onto white; everything else leaves the queue as it was", async () => {
    const view = await openSolver();
    const { page } = view;
    const png = (name, buffer) => ({ name, mimeType: "image/png", buffer });

    let state = await importFile(page, png("small.png", flatPng(64, 48)));
    assert.deepEqual([state.images.length, state.error], [1, ""]);
    state = await importFile(page, png("clear.png", pngOf(8, 8, () => [255, 0, 0, 0], { alpha: true })));
    assert.deepEqual([state.images.length, state.error], [2, ""]);
    const flattened = await page.evaluate(() => window.cvnTest.pixels(window.cvnTest.solver.images[1].data, [[0, 0], [7, 7]]));
    assert.deepEqual(flattened.rgba, [[255, 255, 255, 255], [255, 255, 255, 255]]);
    state = await importFile(page, png("noise.png", noisePng(1000, 1000)));
    assert.equal(state.images.length, 3);
    assert.match(await page.evaluate(() => window.cvnTest.solver.images[2].data.slice(0, 23)), /^data:image\/jpeg;base64,$/);

    const refusals = [
      [{ name: "a.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") }, "请选择不超过 20 MB 的 PNG 或 JPEG。"],
      [png("big.png", Buffer.alloc(20_000_001)), "请选择不超过 20 MB 的 PNG 或 JPEG。"],
      [png("bomb.png", declaredPng(20_000, 20_000)), "Error: 图片分辨率过大。"],
      [png("tall.png", flatPng(1000, 33_000)), "Error: 图片分辨率过大。"],
      [png("noise-large.png", noisePng(2400, 2400)), "Error: 图片内容过大，请先裁剪。"],
      [png("renamed.png", Buffer.from("this is text, not a picture")), /EncodingError|Error: /],
      [png("empty.png", Buffer.alloc(0)), /EncodingError|Error: /],
    ];
    for (const [file, expected] of refusals) {
      const started = Date.now();
      state = await importFile(page, file);
      const message = `${file.name}: ${state.error} after ${Date.now() - started} ms`;
      if (typeof expected === "string") assert.equal(state.error, expected, message);
      else assert.match(state.error, expected, message);
      assert.equal(state.images.length, 3, message);
    }
    assert.deepEqual(view.errors.filter((text) => !/Failed to load resource|blob:/.test(text)), []);
    await view.close();
  });

  test("the cropper copies exactly the selected pixels and keeps the image's id", async () => {
    // Four quadrants of 100 × 50: red, green / blue, white.
    const quadrant = (x, y) => (y < 50 ? (x < 100 ? [255, 0, 0] : [0, 255, 0]) : x < 100 ? [0, 0, 255] : [255, 255, 255]);
    const view = await openSolver({ captures: [`data:image/png;base64,${pngOf(200, 100, quadrant).toString("base64")}`] });
    const { page } = view;
    await capture(view);
    const { images: [id] } = await stateOf(page);
    const image = page.locator(".screenshot-crop-image");
    await image.evaluate((element) => element.decode());
    await page.getByRole("button", { name: "裁剪题目区域" }).click();
    const keep = page.getByRole("button", { name: "保留选区" });
    assert.equal(await keep.isDisabled(), true, "nothing selected yet");
    const box = await image.boundingBox();
    await page.mouse.move(box.x + 50, box.y + 25);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 60, { steps: 4 });
    await page.mouse.move(box.x + 150, box.y + 75, { steps: 4 });
    await page.mouse.up();
    await keep.click();
    await page.getByRole("button", { name: "裁剪题目区域" }).waitFor();
    const state = await stateOf(page);
    assert.deepEqual(state.images, [id]);
    const cropped = await page.evaluate(() =>
      window.cvnTest.pixels(window.cvnTest.solver.images[0].data, [[0, 0], [49, 24], [50, 0], [99, 24], [0, 25], [49, 49], [50, 25], [99, 49]]),
    );
    assert.deepEqual([cropped.width, cropped.height], [100, 50]);
    const [red, green, blue, white] = [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255], [255, 255, 255, 255]];
    assert.deepEqual(cropped.rgba, [red, red, green, green, blue, blue, white, white]);
    await view.close();
  });
});

describe("solving against the service", () => {
  const two = [imageDataUrl(1200, "png"), imageDataUrl(900, "jpeg")];

  test("the request in its key order, the echoed answer, the spent credits and a debug with the answer", async () => {
    const view = await openSolver({ captures: two });
    const { page } = view;
    await capture(view, 2);
    await page.evaluate(() => {
      window.cvnTest.solver.setQuestion("只看第二问");
      window.cvnTest.solver.setProgrammingLanguage("Kotlin");
      window.cvnTest.solver.setMode("leetcode");
    });
    await page.evaluate(() => window.cvnTest.solver.solve());
    let state = await stateOf(page);
    assert.deepEqual([state.error, state.sessionId, state.solved], ["", "shot-1", 1]);
    const [request] = solves();
    const body = JSON.parse(request.body);
    assert.deepEqual(Object.keys(body), REQUEST_KEYS);
    assert.deepEqual(body, {
      images: two,
      question: "只看第二问",
      programmingLanguage: "Kotlin",
      mode: "leetcode",
      language: "en",
      intent: "solve",
      modelChoice: "auto",
      previousAnswer: "",
    });
    assert.match(state.answer, /image 1: png, 1200 bytes\n {2}- image 2: jpeg, 900 bytes/);
    assert.match(state.answer, /- question: 只看第二问\n- programming language: Kotlin\n- language: en\n- mode: leetcode/);
    assert.equal(service.state.account.remainingCredits, 990);

    const answer = state.answer;
    await page.evaluate(() => window.cvnTest.solver.solve("debug"));
    state = await stateOf(page);
    assert.deepEqual([state.error, state.sessionId, state.solved], ["", "shot-2", 2]);
    assert.equal(JSON.parse(solves()[1].body).previousAnswer, answer);
    assert.equal(service.state.account.remainingCredits, 980);
    await view.close();
  });

  test("a body of exactly 9,100,000 bytes is sent, one byte more is refused before sending", async () => {
    const images = Array.from({ length: 5 }, () => imageDataUrl(1_300_000, "png"));
    const view = await openSolver({ captures: images });
    const { page } = view;
    await capture(view, 5);
    const emptyBody = JSON.stringify({
      images, question: "", programmingLanguage: "Python", mode: "general", language: "en", intent: "solve", modelChoice: "auto", previousAnswer: "",
    });
    const question = "q".repeat(9_100_000 - Buffer.byteLength(emptyBody));
    await page.evaluate((text) => window.cvnTest.solver.setQuestion(text), question);
    await page.evaluate(() => window.cvnTest.solver.solve());
    assert.equal((await stateOf(page)).sessionId, "shot-1");
    assert.equal(Buffer.byteLength(solves()[0].body), 9_100_000);

    await page.evaluate((text) => window.cvnTest.solver.setQuestion(text), question + "题");
    await page.evaluate(() => window.cvnTest.solver.solve());
    const state = await stateOf(page);
    assert.equal(state.error, "这组图片总大小超过 6 MB，请裁剪或删除部分图片后重试。");
    assert.notEqual(state.answer, "", "the answer stays");
    assert.equal(solves().length, 1);

    // The service's own bound, for a client that sends more.
    const over = await fetch(service.url + SOLVE_PATH, {
      method: "POST",
      headers: { authorization: "Bearer tok", "content-type": "application/json" },
      body: JSON.stringify({ ...JSON.parse(emptyBody), question: question + "q" }),
    });
    assert.equal(over.status, 413);
    await view.close();
  });

  test("failed statuses read as the table says, in both languages; a 2xx without an answer is an error", async () => {
    const cases = [
      [401, "登录状态已过期，请重新连接账号。", "Sign-in expired. Please reconnect your account."],
      [402, "积分不足，请先在网页端充值。", "Insufficient credits. Add credits on the website."],
      [409, "此截图模型已下线，请更新客户端并选择新的截图模型。", "This screenshot model has been retired. Update the desktop app and select a current screenshot model."],
      [422, "无法识别题目，请重新截取清晰图片。", "The problem could not be read. Please capture a clearer image."],
      [429, "操作过于频繁，请稍后重试。", "Too many requests. Please try again shortly."],
      [503, "服务暂时不可用 (503)", "Service unavailable (503)"],
    ];
    for (const [locale, column] of [["zh", 1], ["en", 2]]) {
      const view = await openSolver({ locale, captures: two });
      const { page } = view;
      await capture(view);
      for (const row of cases) {
        service.state.screenshot.status = row[0];
        await page.evaluate(() => window.cvnTest.solver.solve());
        const state = await stateOf(page);
        assert.deepEqual([state.error, state.answer, state.solved], [row[column], "", 0], `${locale} ${row[0]}`);
      }
      service.state.screenshot.status = null;
      for (const fault of ["not-json", "answer-number", "empty"]) {
        service.state.screenshot.fault = fault;
        await page.evaluate(() => window.cvnTest.solver.solve());
        const state = await stateOf(page);
        assert.notEqual(state.error, "", fault);
        assert.deepEqual([state.answer, state.solved], ["", 0], fault);
      }
      service.state.screenshot.fault = null;
      await view.close();
    }
    // A model the service does not list is refused by the service itself.
    const view = await openSolver({ captures: two });
    await capture(view);
    service.state.models.screenshot = service.state.models.screenshot.filter((model) => model.value !== "auto");
    await view.page.evaluate(() => window.cvnTest.solver.solve());
    assert.equal((await stateOf(view.page)).error, "此截图模型已下线，请更新客户端并选择新的截图模型。");
    await view.close();
  });

  test("sign-out aborts a solve silently; a renewal lets it finish; a reply that never ends fails at the deadline", async () => {
    const view = await openSolver({
      captures: [...two, two[0]],
      beforeLoad: (page) => page.clock.install(),
    });
    const { page } = view;
    await capture(view);
    service.state.screenshot.fault = "hold";
    await page.evaluate(() => void window.cvnTest.solver.solve());
    await service.waitForRequest((entry) => entry.path === SOLVE_PATH);
    await page.evaluate(() => window.cvnTest.setToken(""));
    await idle(page);
    await waitFor(() => solves()[0].aborted === true);
    let state = await stateOf(page);
    assert.deepEqual([state.images, state.answer, state.error, state.solved], [[], "", "", 0]);

    await page.evaluate(() => window.cvnTest.setToken("tok"));
    await page.waitForFunction(() => window.cvnTest.solver.displayId === 5);
    await capture(view);
    await page.evaluate(() => void window.cvnTest.solver.solve());
    await waitFor(() => solves().length === 2);
    const listed = await page.evaluate(() => window.__CVN_FAKE__.callsOf("list_screenshot_displays").length);
    await page.evaluate(() => window.cvnTest.setToken("tok2"));
    await page.waitForFunction((n) => window.__CVN_FAKE__.callsOf("list_screenshot_displays").length > n, listed);
    service.release("screenshot");
    await waitState(page, (s) => s.sessionId !== "");
    state = await stateOf(page);
    assert.deepEqual([state.error, state.solved, solves()[1].aborted], ["", 1, false]);

    for (const fault of ["hang", "partial", "reset"]) {
      service.state.screenshot.fault = fault;
      const before = solves().length;
      await page.evaluate(() => void window.cvnTest.solver.solve());
      await waitFor(() => solves().length === before + 1);
      if (fault === "reset") {
        await idle(page);
        assert.notEqual((await stateOf(page)).error, "", fault);
        continue;
      }
      await page.clock.runFor(179_000);
      assert.notEqual((await stateOf(page)).busy, "", `${fault}: still running`);
      await page.clock.runFor(1_000);
      await idle(page);
      assert.equal((await stateOf(page)).error, "截图解题超时，请重试。", fault);
      await waitFor(() => solves().at(-1).aborted === true);
    }
    service.state.screenshot.fault = null;
    await capture(view);
    assert.equal((await stateOf(page)).images.length, 2, "capture works again");
    await view.close();
  });
});

async function waitFor(predicate, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error("condition not met");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
