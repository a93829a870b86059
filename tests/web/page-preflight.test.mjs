// The preflight page in Chromium on the real live-interview hook and API client, against the
// fake service (fixtures/preflight). The fake host forwards the page's HTTP as the desktop
// host does, answers the device report and the permission requests, and records the opener.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { deferred, fixtureSuite } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";

const REPORT = {
  platform: "windows",
  checkedAt: 1,
  canStart: true,
  items: [
    { id: "microphone", label: "麦克风", detail: "开始面试时授权", status: "attention" },
    { id: "systemAudio", label: "系统音频", detail: "可用", status: "ready" },
    { id: "network", label: "网络", detail: "启动会话时检查", status: "attention" },
    { id: "asr", label: "实时服务", detail: "启动会话时检查", status: "attention" },
  ],
};
const OVER_LIMIT = "简历超过 40,000 字符，请在网页精简后选择。";

// A local-origin build: the relay address on loopback passes the relay rule.
const suite = fixtureSuite("preflight", {
  define: { __CVN_SERVICE_DOMAIN__: JSON.stringify("corvane.com"), __CVN_ALLOW_LOCAL_ORIGINS__: "true" },
});
let service;
beforeEach(() => {
  service = suite.service;
});

async function openPreflight({ locale = "zh", host = {} } = {}) {
  const view = await suite.harness.openPage({
    path: `/?locale=${locale}`,
    host: {
      ...hostHttp([service.url]),
      "plugin:opener|open_url": () => null,
      run_preflight: () => REPORT,
      request_microphone_permission: () => REPORT,
      request_system_audio_permission: () => REPORT,
      ...host,
    },
  });
  await view.page.waitForFunction(() => Boolean(window.__preflight));
  return suite.keep(view);
}

const text = (page, selector) => page.locator(selector).innerText();
const preferences = (page) => page.evaluate(() => window.__preflight.preferences());
const entry = (page, label) => page.locator(".preflight-item", { hasText: label });
const entryTexts = (page) => page.locator(".preflight-item").allInnerTexts();
const waitForMaterials = (page) => page.locator(".materials select:enabled").first().waitFor();
const resumeContext = (page) => page.getByLabel("简历上下文");

describe("device check", () => {
  test("before a check: the pending items; a permission entry requests while the other stays clickable", async () => {
    const microphone = deferred();
    const { page, calls, errors } = await openPreflight({ host: { request_microphone_permission: () => microphone.promise } });
    assert.deepEqual(await entryTexts(page), ["麦克风\n等待检查\n授权", "系统音频\n等待检查\n授权", "网络\n等待检查", "实时服务\n等待检查"]);
    assert.equal(await page.getByRole("button", { name: "开始检查" }).isEnabled(), true);
    assert.equal(await entry(page, "网络").isDisabled(), true);
    // Without a report the interview may start.
    assert.equal(await page.getByRole("button", { name: "进入实时面试" }).isEnabled(), true);
    assert.equal(await page.getByText("处理阻断项后重新检查").count(), 0);

    await entry(page, "麦克风").click();
    await page.getByText("等待系统确认…").waitFor();
    assert.equal(await entry(page, "麦克风").isDisabled(), true);
    assert.match(await entry(page, "麦克风").innerText(), /请求中$/);
    // The other request waits: a click while the first runs does nothing.
    assert.equal(await entry(page, "系统音频").isEnabled(), true);
    await entry(page, "系统音频").click();
    microphone.resolve(REPORT);
    await page.getByText("开始面试时授权").waitFor();
    const names = (await calls()).map((call) => call.name).filter((name) => name.startsWith("request_"));
    assert.deepEqual(names, ["request_microphone_permission"]);
    // A device report without the service check: ready system audio is no longer a button.
    assert.equal(await entry(page, "系统音频").isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "进入实时面试" }).isDisabled(), true);
    assert.deepEqual(errors, []);
  });

  test("a failed check or permission request says why on the page; the next request clears it", async () => {
    const SETTINGS_FAILURE = "无法打开系统设置：no sound settings application found";
    let microphoneFails = true;
    let checkFails = true;
    const { page, errors } = await openPreflight({
      host: {
        request_microphone_permission: () => {
          if (microphoneFails) throw SETTINGS_FAILURE;
          return REPORT;
        },
        run_preflight: () => {
          if (checkFails) throw "设备检查失败";
          return REPORT;
        },
      },
    });
    const alert = page.getByRole("alert");
    await entry(page, "麦克风").click();
    await page.getByText(SETTINGS_FAILURE).waitFor();
    assert.equal(await alert.count(), 1);
    microphoneFails = false;
    await entry(page, "麦克风").click();
    await page.getByText("开始面试时授权").waitFor();
    assert.equal(await alert.count(), 0);

    // The request brought a report: the check button reads "重新检查" from here on.
    const check = page.getByRole("button", { name: "重新检查" });
    await check.click();
    await page.getByText("设备检查失败").waitFor();
    checkFails = false;
    await check.click();
    await page.locator(".settings-error").waitFor({ state: "detached" });
    await check.waitFor();
    assert.deepEqual(errors, []);
  });

  test("the check's outcomes: reachable with credits, no credits, the service unreachable", async () => {
    const rows = [
      {
        setup: () => {},
        network: /^网络\n线上服务可达 · \d+ ms$/,
        asr: "实时服务\n实时服务可用",
        canStart: true,
      },
      {
        setup: () => {
          service.state.account.remainingCredits = 0;
        },
        network: /^网络\n线上服务可达 · \d+ ms$/,
        asr: "实时服务\n积分不足，请先在网页端充值",
        canStart: false,
      },
      {
        setup: () => service.setRoute("POST", "/api/desktop/account", { status: 503 }),
        network: /^网络\n服务暂时不可用 \(503\)$/,
        asr: "实时服务\n服务暂时不可用 (503)",
        canStart: false,
      },
    ];
    for (const row of rows) {
      service.reset();
      issueAccessToken(service, { token: "tok" });
      row.setup();
      const check = deferred();
      const view = await openPreflight({ host: { run_preflight: () => check.promise } });
      const { page } = view;
      await page.getByRole("button", { name: "开始检查" }).click();
      await page.getByRole("button", { name: "检查中…" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "检查中…" }).isDisabled(), true);
      check.resolve(REPORT);
      await page.getByRole("button", { name: "重新检查" }).waitFor();
      assert.equal(await text(page, ".preflight-platform"), "windows");
      const [, , network, asr] = await entryTexts(page);
      assert.match(network, row.network);
      assert.equal(asr, row.asr);
      assert.equal(await page.getByRole("button", { name: "进入实时面试" }).isEnabled(), row.canStart);
      assert.equal(await page.getByText("处理阻断项后重新检查").count(), row.canStart ? 0 : 1);
      if (row.canStart) {
        await page.getByRole("button", { name: "进入实时面试" }).click();
        assert.equal(await page.evaluate(() => window.__preflight.continued()), 1);
      }
      assert.deepEqual(view.errors, []);
      await view.close();
    }
  });

  test("English texts, including the back end's rows", async () => {
    const { page } = await openPreflight({ locale: "en" });
    await page.getByRole("button", { name: "Run checks" }).click();
    await page.getByRole("button", { name: "Check again" }).waitFor();
    const [microphone, systemAudio] = await entryTexts(page);
    assert.equal(microphone, "Microphone\nAllow when starting the interview\nAllow access");
    assert.equal(systemAudio, "System audio\nAvailable");
    await page.getByText("Check devices and interview settings").waitFor();
    await page.getByRole("button", { name: "Start interview" }).waitFor();
  });
});

describe("interview materials", () => {
  test("library resumes: the limit, the input's own limit, an escaped editor id", async () => {
    const fits = "😀".repeat(19_999) + "ab"; // 40,000 UTF-16 units
    service.state.materials.resumes = [
      { id: "fits", title: "Exactly at the limit", editor: false, content: fits },
      { id: "over", title: "One unit over", editor: false, content: `${fits}c` },
      { id: "a&b/c", title: "From the editor", editor: true, content: "" },
    ];
    service.state.resumeContents = { "a&b/c": "Edited on the web" };
    const { page, errors } = await openPreflight();
    await waitForMaterials(page);
    const chooser = page.getByLabel("从简历库载入");
    const rows = [
      { choose: "fits", error: "", status: "已载入：Exactly at the limit", length: 40_000 },
      // Refused: the context keeps what the keystrokes below left of the first resume.
      { choose: "over", error: OVER_LIMIT, status: "已载入：Exactly at the limit", length: 39_999 },
      { choose: "a&b/c", error: "", status: "已载入：From the editor", length: "Edited on the web".length },
    ];
    for (const row of rows) {
      await chooser.selectOption(row.choose);
      await page.locator(".materials select:enabled").first().waitFor();
      assert.equal(await chooser.inputValue(), "", row.choose);
      assert.equal(await page.locator(".materials-error").count() ? await text(page, ".materials-error") : "", row.error, row.choose);
      await page.getByText(row.status).waitFor();
      assert.equal((await preferences(page)).resumeContext.length, row.length, row.choose);
      if (row.choose === "fits") {
        // Typing stops at the field's limit, but never cuts what the library loaded.
        await resumeContext(page).focus();
        await page.keyboard.press("End");
        await page.keyboard.type("x");
        assert.equal((await preferences(page)).resumeContext, fits);
        assert.equal((await resumeContext(page).inputValue()).length, 40_000);
        // Deleting works on the whole text too.
        await page.keyboard.press("Backspace");
        assert.equal((await preferences(page)).resumeContext, fits.slice(0, -1));
      }
    }
    const fetched = service.log().filter((entry) => entry.path.startsWith("/api/desktop/materials?"));
    assert.deepEqual(fetched.map((entry) => entry.target), ["/api/desktop/materials?resume=a%26b%2Fc"]);
    assert.deepEqual(errors, []);
  });

  test("typing while a resume loads survives the load; a job fills three fields at once", async () => {
    service.setRoute("GET", "/api/desktop/materials", (request, state) =>
      request.query.has("resume") ? { hold: "resume", status: 200, body: { content: state.resumeContents["r-2"] } } : { status: 200, body: state.materials },
    );
    const { page } = await openPreflight();
    await waitForMaterials(page);
    await page.getByLabel("从简历库载入").selectOption("r-2");
    await page.getByText("正在载入简历…").waitFor();
    await page.getByLabel("目标岗位").fill("Staff engineer");
    await page.getByLabel("岗位描述").fill("Typed meanwhile");
    service.release("resume");
    await page.getByText("已载入：Editor resume").waitFor();
    const loaded = await preferences(page);
    assert.deepEqual(
      [loaded.targetRole, loaded.jobDescription, loaded.resumeContext],
      ["Staff engineer", "Typed meanwhile", "Written in the web editor: Kubernetes, Terraform."],
    );

    await page.getByLabel("从岗位库载入").selectOption("j-1");
    await page.getByText("已载入：Platform team").waitFor();
    const withJob = await preferences(page);
    assert.deepEqual(
      [withJob.targetRole, withJob.seniority, withJob.jobDescription, withJob.resumeContext],
      ["Platform engineer", "Senior", "Own the deploy pipeline.", loaded.resumeContext],
    );
    assert.equal(await page.getByLabel("职级").inputValue(), "Senior");
  });

  test("a new token while a resume loads drops that resume; the lists load again", async () => {
    service.setRoute("GET", "/api/desktop/materials", (request, state) =>
      request.query.has("resume") ? { hold: "resume", status: 200, body: { content: "stale" } } : { status: 200, body: state.materials },
    );
    const { page } = await openPreflight();
    await waitForMaterials(page);
    await page.getByLabel("从简历库载入").selectOption("r-2");
    await page.getByText("正在载入简历…").waitFor();
    issueAccessToken(service, { token: "tok-2" });
    await page.evaluate(() => window.__preflight.setToken("tok-2"));
    await service.waitForRequest((entry) => entry.path === "/api/desktop/materials" && entry.headers.authorization === "Bearer tok-2");
    await waitForMaterials(page);
    service.release("resume");
    await service.waitForRequest((entry) => entry.path.startsWith("/api/desktop/materials?resume="));
    // Nothing to wait for: the dropped answer changes nothing.
    await page.waitForTimeout(200);
    assert.equal((await preferences(page)).resumeContext, "");
    assert.equal(await page.getByText("已载入：").count(), 0);
  });

  test("failed and malformed replies: the choosers stay empty, the error shows, refresh retries", async () => {
    const rows = [
      { route: { status: 500 }, shows: "Error: 服务暂时不可用 (500)" },
      { route: { status: 200, body: [1, 2] }, shows: "Error: 请求失败" },
      { route: { status: 200, body: "not json", headers: { "content-type": "text/plain" } }, shows: /^SyntaxError: / },
    ];
    for (const row of rows) {
      service.clearRoutes();
      service.setRoute("GET", "/api/desktop/materials", row.route);
      const view = await openPreflight();
      const { page } = view;
      const alert = page.locator(".materials-error");
      await alert.waitFor();
      if (row.shows instanceof RegExp) assert.match(await alert.innerText(), row.shows);
      else assert.equal(await alert.innerText(), row.shows);
      assert.deepEqual(await page.locator(".materials option").allInnerTexts(), ["还没有保存的简历", "还没有保存的岗位"]);
      service.clearRoutes();
      await page.getByRole("button", { name: "刷新" }).click();
      await page.locator("option", { hasText: "Backend resume" }).waitFor({ state: "attached" });
      assert.equal(await alert.count(), 0);
      assert.deepEqual(view.errors, []);
      await view.close();
    }
  });

  test("entries of the wrong shape are left out or read as empty; manage links open the language's pages", async () => {
    service.state.materials = {
      resumes: [null, { title: "no id" }, { id: 7, title: ["x"], editor: false, content: 5 }],
      jobs: [{ id: "j-bare", title: "No data" }, { id: "j-odd", title: "Odd", data: { role: 3, seniority: null, jobDescription: "Ships things" } }],
    };
    const { page, calls } = await openPreflight({ locale: "en" });
    await waitForMaterials(page);
    assert.deepEqual(await page.getByLabel("Load saved resume").locator("option").allInnerTexts(), ["Select a resume to replace the context below", ""]);
    assert.deepEqual(await page.getByLabel("Load saved job").locator("option").allInnerTexts(), ["Select a job to replace the details below", "Odd"]);
    await page.getByLabel("Target role").fill("Kept?");
    await page.getByLabel("Load saved job").selectOption("j-odd");
    await page.getByText("Loaded: Odd").waitFor();
    const chosen = await preferences(page);
    assert.deepEqual([chosen.targetRole, chosen.seniority, chosen.jobDescription], ["", "", "Ships things"]);
    await page.getByLabel("Resume context").fill("typed");
    await page.getByLabel("Load saved resume").selectOption("7");
    await page.waitForFunction(() => window.__preflight.preferences().resumeContext === "");

    await page.getByRole("button", { name: "Manage resumes ↗" }).click();
    await page.getByRole("button", { name: "Manage jobs ↗" }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:opener|open_url").length === 2);
    const urls = (await calls()).filter((call) => call.name === "plugin:opener|open_url").map((call) => call.args.url);
    assert.deepEqual(urls, [`${service.url}/en/app/resume`, `${service.url}/en/app/mock-interview`]);
  });

  test("an empty library says so; typing limits hold", async () => {
    service.state.materials = { resumes: [], jobs: [] };
    const { page } = await openPreflight();
    await waitForMaterials(page);
    assert.equal(await page.getByLabel("从简历库载入").locator("option").innerText(), "还没有保存的简历");
    assert.equal(await page.getByLabel("从岗位库载入").locator("option").innerText(), "还没有保存的岗位");
    for (const [label, limit] of [
      ["目标岗位", 200],
      ["职级", 100],
      ["岗位描述", 12_000],
      ["简历上下文", 12_000],
    ]) {
      await page.getByLabel(label).fill("y".repeat(limit + 5));
      assert.equal((await page.getByLabel(label).inputValue()).length, limit, label);
    }
    const typed = await preferences(page);
    assert.deepEqual(
      [typed.targetRole.length, typed.seniority.length, typed.jobDescription.length, typed.resumeContext.length],
      [200, 100, 12_000, 12_000],
    );
    await page.getByLabel("回答长度").selectOption("detailed");
    assert.equal((await preferences(page)).responseLength, "detailed");
  });
});
