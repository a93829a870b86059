// The review page in Chromium on the real history hook, API client and review panel, against
// the fake service (fixtures/review). The fake host forwards the page's HTTP the way the
// desktop host does and answers save_text_download as the host would, recording each call.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { fixtureSuite } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";

const INTERRUPTED_ZH = "请求未完成。请刷新确认最新结果后再重试。";
const INTERRUPTED_EN = "Request interrupted. Refresh to check the latest result before retrying.";

const suite = fixtureSuite("review");
let service;
beforeEach(() => {
  service = suite.service;
});

let clock = Date.UTC(2026, 2, 1, 9, 0, 0);
/** Stores an interview as the interview routes keep it; the newest is listed first. */
function storeInterview({ id, title = `Interview ${id}`, transcript, turns, durationSeconds = 600 }) {
  clock += 60_000;
  service.state.interviews.push({
    id,
    body: { title },
    createdAt: new Date(clock).toISOString(),
    transcript: transcript ?? [
      { id: `${id}-s1`, source: "system", text: "Tell me about a hard bug.", startedAt: clock },
      { id: `${id}-m1`, source: "microphone", text: "A race in the cache layer.", startedAt: clock + 1 },
    ],
    turnRequests: [],
    turns: turns ?? [{ question: "Tell me about a hard bug.", userAnswer: "A race in the cache layer.", assistantAnswer: "Use STAR." }],
    finished: { durationSeconds, at: clock },
  });
}

async function openReview({ locale = "zh", viewport } = {}) {
  const saved = [];
  const view = await suite.harness.openPage({
    path: `/?locale=${locale}`,
    viewport,
    host: {
      ...hostHttp([service.url]),
      save_text_download: ({ content, filename }) => {
        if (service.state.downloadFailure) throw service.state.downloadFailure;
        saved.push({ content, filename });
        return `/home/user/Downloads/1767225600000-${filename}`;
      },
    },
  });
  await view.page.waitForFunction(() => Boolean(window.__review));
  return suite.keep({ ...view, saved });
}

const text = (page, selector) => page.locator(selector).innerText();
const requestsTo = (method, prefix) => service.log().filter((entry) => entry.method === method && entry.path.startsWith(prefix));
const submit = (page) => page.locator(".review-submit");
/** Resolves once the service has taken a review POST after the first `count`. */
async function handled(count) {
  for (const end = Date.now() + 10_000; service.state.reviewRequests.length <= count; ) {
    if (Date.now() > end) throw new Error(`no review request after ${count}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe("history list", () => {
  test("lists, pages and searches the stored interviews; the first entry opens by itself", async () => {
    for (let n = 1; n <= 12; n += 1) storeInterview({ id: n, durationSeconds: n === 12 ? 20 : 0 });
    const { page, errors } = await openReview({ locale: "zh" });
    await page.getByText("12 场面试").waitFor();
    assert.equal(await text(page, ".history-page-number"), "1 / 2");
    const entries = page.locator(".history-entry");
    assert.equal(await entries.count(), 10);
    // Newest first; a 20-second interview shows one minute, one of 0 seconds no duration.
    await page.locator('.history-entry[aria-current="true"]', { hasText: "Interview 12" }).waitFor();
    assert.match(await entries.nth(0).innerText(), /打开查看原文 · 1 分钟$/);
    assert.match(await entries.nth(1).innerText(), /打开查看原文$/);
    assert.equal(await text(page, ".history-detail-title"), "Interview 12");
    assert.equal(await text(page, ".history-detail .settings-muted >> nth=0"), "2 段转写 · 1 次回答");
    assert.equal(await page.getByRole("button", { name: "上一页" }).isDisabled(), true);

    await page.getByRole("button", { name: "下一页" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".history-entry").length === 2);
    assert.equal(await text(page, ".history-page-number"), "2 / 2");
    assert.deepEqual(await page.locator(".history-entry-title").allInnerTexts(), ["Interview 2", "Interview 1"]);
    assert.equal(await page.getByRole("button", { name: "下一页" }).isDisabled(), true);
    assert.ok(requestsTo("GET", "/api/interviews/manage?page=2&q=").length >= 1);
    await page.locator('.history-entry[aria-current="true"]', { hasText: "Interview 2" }).waitFor();

    await page.getByLabel("搜索面试记录").fill("Interview 1");
    await page.getByRole("button", { name: "搜索", exact: true }).click();
    await page.getByText("4 场面试").waitFor();
    assert.equal(await text(page, ".history-page-number"), "1 / 1");
    assert.ok(requestsTo("GET", "/api/interviews/manage?page=1&q=Interview%201").length >= 1);
    assert.deepEqual(errors, []);
  });

  test("a narrow window shows one pane: the list, or the opened interview until \"← 记录\"", async () => {
    storeInterview({ id: 1 });
    storeInterview({ id: 2 });
    const { page } = await openReview({ locale: "en", viewport: { width: 400, height: 620 } });
    await page.locator('.history-entry[aria-current="true"]').waitFor();
    const shown = async () => [await page.locator(".history-list").isVisible(), await page.locator(".history-detail").isVisible()];
    assert.deepEqual(await shown(), [true, false]);
    await page.locator(".history-entry", { hasText: "Interview 1" }).click();
    await page.locator(".history-detail-title", { hasText: "Interview 1" }).waitFor();
    assert.deepEqual(await shown(), [false, true]);
    await page.getByRole("button", { name: "← History" }).click();
    assert.deepEqual(await shown(), [true, false]);
  });

  test("bad replies show the page's texts, never a blank page", async () => {
    storeInterview({ id: "a/b?c#d e" });
    const detail = "/api/interviews/a%2Fb%3Fc%23d%20e";
    const rows = [
      { route: ["GET", "/api/interviews/manage", { body: { records: "none", pages: 1, total: 1, page: 1 } }], shows: "无法加载面试记录" },
      { route: ["GET", "/api/interviews/manage", { body: "<html>", headers: { "content-type": "text/html" } }], shows: "无法加载面试记录" },
      { route: ["GET", detail, { body: { code: 0, message: "", data: { session: null } } }], shows: "请求失败" },
      { route: ["GET", detail, { status: 500 }], shows: "服务暂时不可用 (500)" },
      { route: ["GET", "/api/interviews/:id/review", { body: [] }], shows: "无法加载复盘，请刷新重试。" },
      { route: ["GET", "/api/interviews/:id/review", { status: 503 }], shows: "无法加载复盘，请刷新重试。" },
    ];
    for (const { route, shows } of rows) {
      service.clearRoutes();
      service.setRoute(...route);
      const { page, errors, close } = await openReview();
      await page.getByRole("alert").filter({ hasText: shows }).waitFor();
      assert.deepEqual(errors, [], shows);
      await close();
    }
    // The id travels as one escaped path component; a date the browser cannot read shows as a dash.
    service.clearRoutes();
    service.state.interviews[0].createdAt = "someday";
    const { page } = await openReview();
    await page.locator(".review-panel").waitFor();
    assert.match(await page.locator(".history-entry").innerText(), /^Interview a\/b\?c#d e\n—\n/);
    assert.ok(requestsTo("GET", `${detail}/review`).length >= 1);
    assert.ok(requestsTo("GET", detail).length >= 1);
  });
});

describe("review panel", () => {
  test("supported false hides the panel while transcript and answers show; running disables generating", async () => {
    storeInterview({ id: 7 });
    service.state.reviews["7"] = { supported: false };
    const first = await openReview({ locale: "en" });
    await first.page.getByText("Tell me about a hard bug.").first().waitFor();
    await first.page.getByText("Transcript", { exact: true }).waitFor();
    // The panel shows "Loading…" until the state is there, then nothing.
    await first.page.waitForFunction(() => !document.querySelector(".review-panel"));
    await first.close();

    service.state.reviews["7"] = { running: true };
    const { page } = await openReview({ locale: "en" });
    await page.getByText("Generating review. Refresh shortly to view the result.").waitFor();
    assert.equal(await submit(page).isDisabled(), true);
    assert.equal(await submit(page).innerText(), "Generate review · 30 credits");
    // Refreshed by hand once the service is done.
    service.state.reviews["7"].running = false;
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator(".review-submit:not(:disabled)").waitFor();
  });

  test("each error code of a failed generation shows its text", async () => {
    storeInterview({ id: 8 });
    storeInterview({ id: 9, turns: [{ question: "Why us?", userAnswer: "", assistantAnswer: "Because." }] });
    const rows = [
      { locale: "zh", id: 8, failure: { status: 402, error: "review_credits" }, shows: "积分不足，请先充值。" },
      { locale: "zh", id: 8, failure: { status: 409, error: "review_busy" }, shows: "此记录正在生成复盘，请稍后刷新。" },
      { locale: "zh", id: 9, failure: null, shows: "没有保存的候选人实际作答，暂时无法复盘。本次未扣费。" },
      { locale: "zh", id: 8, failure: { status: 422, error: "review_invalid_evidence" }, shows: "复盘引用未能通过原文校验，请重试。本次未扣费。" },
      { locale: "zh", id: 8, failure: { status: 413, error: "review_too_large" }, shows: "此记录超过当前单次复盘容量，暂时无法完整处理。" },
      { locale: "zh", id: 8, failure: { status: 500, error: "review_failed" }, shows: "复盘未完成，请重试。本次未扣费。" },
      { locale: "zh", id: 8, failure: { status: 401, error: "review_sign_in" }, shows: "请重新登录。" },
      { locale: "zh", id: 8, failure: { status: 500, text: "<h1>Bad gateway</h1>" }, shows: INTERRUPTED_ZH },
      { locale: "zh", id: 8, failure: { status: 500, error: "review_unknown" }, shows: INTERRUPTED_ZH },
      { locale: "zh", id: 8, failure: { drop: "before" }, shows: INTERRUPTED_ZH },
      { locale: "zh", id: 8, failure: { status: 200, body: { ok: true } }, shows: INTERRUPTED_ZH },
      { locale: "zh", id: 8, failure: { status: 201, body: { review: { report: "none" } } }, shows: INTERRUPTED_ZH },
      { locale: "en", id: 8, failure: { status: 402, error: "review_credits" }, shows: "Insufficient credits. Please top up." },
      { locale: "en", id: 8, failure: { status: 422, error: "review_invalid_evidence" }, shows: "The report failed source validation. Retry; no credits were charged." },
      { locale: "en", id: 8, failure: { status: 500, text: "oops" }, shows: INTERRUPTED_EN },
    ];
    const pages = {};
    for (const row of rows) {
      const key = `${row.locale}-${row.id}`;
      if (!pages[key]) {
        // Interview 9 is the newest, so it opens by itself; interview 8 is chosen.
        pages[key] = await openReview({ locale: row.locale });
        const { page } = pages[key];
        if (row.id === 8) await page.locator(".history-entry", { hasText: "Interview 8" }).click();
        await page.locator(".history-detail-title", { hasText: `Interview ${row.id}` }).waitFor();
        await page.locator(".review-submit:not(:disabled)").waitFor();
      }
      const { page } = pages[key];
      service.state.reviewFailure = row.failure;
      const before = service.state.reviewRequests.length;
      await submit(page).click();
      await handled(before);
      await page.waitForFunction(() => {
        const button = document.querySelector(".review-submit");
        return button && !button.disabled;
      });
      assert.equal(service.state.reviewRequests.length, before + 1, row.shows);
      assert.equal(await text(page, ".review-error"), row.shows);
    }
    assert.equal(service.state.reviewCharges.length, 0);
    for (const { errors } of Object.values(pages)) assert.deepEqual(errors, []);
  });

  test("a dropped reply shows the interrupted text; resubmitting reuses its requestId and is charged once", async () => {
    storeInterview({ id: 5 });
    const { page } = await openReview({ locale: "zh" });
    await page.getByLabel("岗位 / 技术方向").fill("Backend");
    service.state.reviewFailure = { drop: "after" };
    await submit(page).click();
    await page.getByRole("alert").filter({ hasText: INTERRUPTED_ZH }).waitFor();
    assert.equal(service.state.reviewCharges.length, 1);

    service.state.reviewFailure = null;
    await submit(page).click();
    await page.locator(".review-report").waitFor();
    const [first, second] = service.state.reviewRequests;
    assert.equal(second.requestId, first.requestId);
    assert.match(first.requestId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(second.body, { language: "zh", resumeContext: "", jobDescription: "", direction: "Backend", focus: "", requestId: first.requestId });
    assert.equal(service.state.reviewCharges.length, 1);
    assert.equal(service.state.account.remainingCredits, 970);
    // The form closed over the report; regenerating is a new request.
    assert.equal(await submit(page).count(), 0);
    await page.getByRole("button", { name: "重新生成" }).click();
    await submit(page).click();
    await page.waitForFunction(() => !document.querySelector(".review-form"));
    assert.notEqual(service.state.reviewRequests[2].requestId, first.requestId);
    assert.equal(service.state.reviewCharges.length, 2);
  });

  test("an unknown outcome keeps the requestId until a definitive reply; changed options take a new one", async () => {
    storeInterview({ id: 6 });
    const { page } = await openReview({ locale: "en" });
    await submit(page).waitFor();
    const steps = [
      { failure: { drop: "before" }, shows: INTERRUPTED_EN },
      { failure: { status: 502, text: "<html>" }, shows: INTERRUPTED_EN },
      { failure: { status: 409, error: "review_busy" }, shows: "A review is being generated. Refresh shortly." },
      { failure: { drop: "before" }, shows: INTERRUPTED_EN },
      { edit: "Frontend", failure: { drop: "before" }, shows: INTERRUPTED_EN },
    ];
    for (const step of steps) {
      if (step.edit) await page.getByLabel("Role / technical focus").fill(step.edit);
      service.state.reviewFailure = step.failure;
      const before = service.state.reviewRequests.length;
      await submit(page).click();
      await handled(before);
      await page.waitForFunction(() => !document.querySelector(".review-submit")?.disabled);
      assert.equal(service.state.reviewRequests.length, before + 1);
      assert.equal(await text(page, ".review-error"), step.shows);
    }
    const ids = service.state.reviewRequests.map((entry) => entry.requestId);
    assert.deepEqual([ids[1], ids[2]], [ids[0], ids[0]]);
    assert.notEqual(ids[3], ids[0]);
    assert.notEqual(ids[4], ids[3]);
  });

  test("a token renewal keeps the page, the search, the selection and the typed options; a running generation lands", async () => {
    for (let n = 1; n <= 12; n += 1) storeInterview({ id: n });
    const { page, errors } = await openReview({ locale: "en" });
    await page.getByLabel("Search interviews").fill("Interview 1");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByText("4 interviews").waitFor();
    await page.locator(".history-entry", { hasText: "Interview 11" }).click();
    await page.locator(".history-detail-title", { hasText: "Interview 11" }).waitFor();
    await page.getByLabel("Role / technical focus").fill("Platform");
    await page.getByText("Resume, JD and review focus").click();
    await page.getByLabel("Review focus").fill("System design depth");
    const reviewGets = requestsTo("GET", "/api/interviews/11/review").length;

    service.setRoute("POST", "/api/interviews/:id/review", { hold: "review" });
    await submit(page).click();
    await page.getByText("Analyzing source material…").waitFor();
    await service.waitForRequest((entry) => entry.method === "POST" && entry.path === "/api/interviews/11/review");

    issueAccessToken(service, { token: "tok-2" });
    await page.evaluate(() => window.__review.setToken("tok-2"));
    await service.waitForRequest((entry) => entry.path.startsWith("/api/interviews/manage") && entry.headers.authorization === "Bearer tok-2");
    await page.waitForFunction(() => document.querySelectorAll(".history-entry").length === 4);
    assert.equal(await page.getByLabel("Search interviews").inputValue(), "Interview 1");
    assert.equal(await text(page, ".history-detail-title"), "Interview 11");
    assert.equal(await page.locator('.history-entry[aria-current="true"]').innerText().then((t) => t.split("\n")[0]), "Interview 11");
    assert.equal(await page.getByLabel("Role / technical focus").inputValue(), "Platform");
    assert.equal(await page.getByLabel("Review focus").inputValue(), "System design depth");
    assert.equal(requestsTo("GET", "/api/interviews/11/review").length, reviewGets);
    assert.ok(requestsTo("GET", "/api/interviews/manage?page=1&q=Interview%201").some((entry) => entry.headers.authorization === "Bearer tok-2"));

    service.release("review");
    await page.locator(".review-report").waitFor();
    const post = service.state.reviewRequests.at(-1);
    assert.equal(post.body.direction, "Platform");
    assert.equal(post.body.focus, "System design depth");
    // The next request carries the new token.
    await page.getByRole("button", { name: "Refresh" }).click();
    await service.waitForRequest((entry) => entry.path === "/api/interviews/11/review" && entry.headers.authorization === "Bearer tok-2");
    assert.deepEqual(errors, []);
  });
});

const AWKWARD_REPORT = {
  overall: null,
  summary: '<img src=x onerror="window.__injected=1"><b>bold</b>',
  limitations: ["Only one <i>question</i>."],
  dimensions: {
    communication: {
      score: 80,
      reason: "Clear.",
      evidence: [
        { sourceId: "transcript-capture-region", quote: "First line\nsecond line" },
        { sourceId: "capture-region", quote: "No such element" },
      ],
    },
    relevance: { score: "high", reason: "<script>window.__injected=2</script>", evidence: [{ sourceId: "transcript-1a'\"", quote: "quote'\"" }] },
  },
  strengths: ["Examples"],
  improvements: ["Conclusion first", "Numbers"],
  questions: [
    {
      question: "Tell me\nabout a bug",
      score: null,
      candidateAnswer: "",
      assessment: "Too short.",
      evidence: [
        { sourceId: "answer-turn-1", quote: "A race" },
        { sourceId: "nowhere", quote: "Lost source" },
      ],
      nextStep: "Add detail.",
    },
  ],
};

const EXPECTED_MARKDOWN = [
  "# Interview review",
  "2026-03-01T10:00:00.000Z",
  "Overall: N/A/100",
  '<img src=x onerror="window.__injected=1"><b>bold</b>',
  "Only one <i>question</i>.",
  "## Communication — 80\nClear.\n> First line\n> second line [transcript-capture-region]\n> No such element [capture-region]",
  "## Relevance — N/A\n<script>window.__injected=2</script>\n> quote'\" [transcript-1a'\"]",
  "## Strengths\nExamples",
  "## Improvements\nConclusion first\nNumbers",
  "## Tell me about a bug\n\nToo short.\n> A race [answer-turn-1]\n> Lost source [nowhere]\nAdd detail.",
].join("\n\n");

describe("review report", () => {
  test("awkward ids, HTML and a null score: text only, jumps leave the URL alone, the export is as stated", async () => {
    const filler = Array.from({ length: 40 }, (_, index) => ({ id: `f${index}`, source: "system", text: `Filler ${index}`, startedAt: index }));
    storeInterview({
      id: "x/y z",
      transcript: [
        ...filler,
        { id: "capture-region", source: "system", text: "Segment with a hash-like id", startedAt: 100 },
        { id: "1a'\"", source: "microphone", text: "Segment with quotes in its id", startedAt: 101 },
      ],
      turns: [{ question: "Tell me about a bug", userAnswer: "A race", assistantAnswer: "STAR" }],
    });
    service.state.reviews["x/y z"] = { review: { createdAt: "2026-03-01T10:00:00.000Z", report: AWKWARD_REPORT } };
    const { page, errors, saved } = await openReview({ locale: "en", viewport: { width: 800, height: 600 } });
    await page.locator(".review-report").waitFor();
    const startUrl = page.url();

    assert.equal(await text(page, ".review-overall"), "Overall N/A");
    assert.equal(await text(page, ".review-summary"), '<img src=x onerror="window.__injected=1"><b>bold</b>');
    assert.equal(await page.locator(".review-report img, .review-report b, .review-report script").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.locator(".review-dimension h4").allInnerTexts().then((list) => list.join("|")), "Communication · 80|Relevance · N/A");
    assert.match(await text(page, ".review-question"), /Actual answer: Not recorded/);

    // Quotes whose source is not in the detail view carry no link.
    const quotes = page.locator(".review-evidence");
    const linked = [];
    for (let index = 0; index < (await quotes.count()); index += 1) {
      linked.push((await quotes.nth(index).locator("a").count()) === 1);
    }
    assert.deepEqual(linked, [true, false, true, true, false]);

    for (const [index, target] of [
      [0, "transcript-capture-region"],
      [1, "transcript-1a'\""],
      [2, "answer-turn-1"],
    ]) {
      await page.getByRole("link", { name: "View source" }).nth(index).click();
      await page.waitForFunction((id) => {
        const rect = document.getElementById(id).getBoundingClientRect();
        return rect.top >= 0 && rect.bottom <= window.innerHeight;
      }, target);
      assert.equal(page.url(), startUrl, target);
      assert.equal(await page.evaluate(() => window.location.hash), "");
    }

    await page.getByRole("button", { name: "Download report" }).click();
    await page.getByText("Report saved: /home/user/Downloads/1767225600000-interview-review-x_y_z.md").waitFor();
    assert.equal(saved.length, 1);
    assert.equal(saved[0].filename, "interview-review-x_y_z.md");
    assert.equal(saved[0].content, EXPECTED_MARKDOWN);

    service.state.downloadFailure = "Unable to create download";
    await page.getByRole("button", { name: "Download report" }).click();
    await page.getByRole("alert").filter({ hasText: "Unable to save the report. Please retry." }).waitFor();
    // A retry that saves takes the failure away.
    service.state.downloadFailure = null;
    await page.getByRole("button", { name: "Download report" }).click();
    await page.waitForFunction(() => !document.querySelector(".review-error"));
    assert.equal(saved.length, 2);
    assert.deepEqual(errors, []);
  });

  test("unreadable dates, scores and options read safely", async () => {
    storeInterview({ id: 3 });
    service.state.reviews["3"] = {
      options: { language: "xx", direction: 42, focus: null, extra: "kept" },
      review: { createdAt: "sometime", report: { overall: "90", summary: 5, dimensions: [], questions: [null, { question: "Q" }] } },
    };
    const { page, errors } = await openReview({ locale: "zh" });
    await page.locator(".review-report").waitFor();
    assert.equal(await text(page, ".review-overall"), "总分 N/A");
    assert.equal(await text(page, ".review-created"), "生成于 sometime");
    assert.equal(await page.locator(".review-question").count(), 1);
    await page.getByRole("button", { name: "重新生成" }).click();
    assert.equal(await page.getByLabel("报告语言").inputValue(), "en");
    await submit(page).click();
    await page.waitForFunction(() => !document.querySelector(".review-form"));
    const { body } = service.state.reviewRequests.at(-1);
    assert.equal(body.extra, "kept");
    assert.equal(body.language, "en");
    assert.equal(body.direction, "42");
    assert.deepEqual(errors, []);
  });
});
