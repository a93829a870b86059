// The budget panel and notice in Chromium on the real account and budget hooks, against the
// fake service. The test page (fixtures/budget) is built here with the page's own build
// settings and this run's service as the API origin. The fake host forwards the page's HTTP
// requests to the service as the desktop host's HTTP service does, and records the opener.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";
import { buildFixture, startHarness } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";

let service;
let harness;
let fixture;

before(async () => {
  service = await startFakeService({ port: 0 });
  fixture = await buildFixture("budget", { __CVN_API_ORIGIN__: JSON.stringify(service.url) });
  harness = await startHarness({ root: fixture.outDir });
});
after(async () => {
  await harness?.close();
  await service?.close();
  await fixture?.remove();
});
// The fixture page sends the fixed access token "tok".
const resetService = () => {
  service.reset();
  issueAccessToken(service, { token: "tok" });
};
beforeEach(resetService);

function openBudget({ locale, active = false }) {
  return harness.openPage({
    path: `/?locale=${locale}${active ? "&active=1" : ""}`,
    host: { ...hostHttp([service.url]), "plugin:opener|open_url": () => null },
  });
}

const text = (page, selector) => page.locator(selector).innerText();
const openedUrls = async (view) =>
  (await view.calls()).filter((call) => call.name === "plugin:opener|open_url").map((call) => call.args.url);
const startButton = (page, label) => page.locator(".budget-start:enabled", { hasText: label });
const requestsTo = (pathname) => service.log().filter((entry) => entry.path === pathname);

describe("budget views against the service", () => {
  test("the panel shows the service's balance, rates and estimate; top-up opens the language's page", async () => {
    const view = await openBudget({ locale: "en" });
    const { page } = view;
    await page.getByText("Current balance: 1000 credits").waitFor();
    // Fake service prices: audio 2, "auto" answers 5, review 30, "auto" screenshots 10.
    assert.equal(await text(page, ".budget-range"), "Estimated usage 250–300");
    assert.equal(await text(page, ".budget-recommended"), "Recommended 400 credits");
    assert.equal(
      await text(page, ".budget-rates"),
      "Both audio lanes: 2 credits/min; answers: 5 each (one every 2–3 min); review: 30; screenshots: 10 each. Recommendation includes a 25% buffer, rounded up.",
    );
    assert.equal(await page.locator(".budget-notice").count(), 0);
    // Enabled once no load runs (the account poll's first answer reloads the figures).
    await startButton(page, "Start interview").waitFor();

    await page.getByLabel("Planned duration").selectOption("45");
    await page.getByLabel("Screenshot solves").selectOption("5");
    assert.equal(await text(page, ".budget-range"), "Estimated usage 245–285");

    const account = requestsTo("/api/desktop/account")[0];
    assert.equal(account.method, "POST");
    assert.equal(account.headers.authorization, "Bearer tok");
    assert.equal(requestsTo("/api/pricing/credits")[0].method, "GET");

    await page.getByRole("button", { name: "Top up credits" }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:opener|open_url").length === 1);
    assert.deepEqual(await openedUrls(view), [`${service.url}/en/app/subscription#credit-rates`]);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a low balance shows the notice; its buttons reach the opener and reload the figures", async () => {
    service.state.account.remainingCredits = 150;
    const view = await openBudget({ locale: "zh" });
    const { page } = view;
    const notice = page.locator(".budget-notice");
    // 150 credits at 4.5 per minute after the review: 26 minutes, a warning.
    await page.getByRole("status").filter({ hasText: "积分低于 200，建议充值" }).waitFor();
    assert.equal(await text(page, ".budget-notice-line"), "剩余 150 积分，按当前模型估算还能使用约 26 分钟。");
    assert.equal(await notice.getAttribute("data-mouse-interactive"), "true");
    assert.equal(await text(page, ".budget-shortfall"), "建议至少再补充 50 积分。");
    await startButton(page, "仍然开始（可能中断）").waitFor();

    await page.getByRole("button", { name: "充值", exact: true }).click();
    await page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:opener|open_url").length === 1);
    assert.deepEqual(await openedUrls(view), [`${service.url}/zh/app/subscription#credit-rates`]);

    // The balance drops elsewhere; "查看预估" reloads and the notice turns critical.
    service.state.account.remainingCredits = 60;
    await page.getByRole("button", { name: "查看预估" }).click();
    await page.getByRole("alert").filter({ hasText: "积分即将用完，请立即充值" }).waitFor();
    assert.equal(await text(page, ".budget-notice-line"), "剩余 60 积分，按当前模型估算还能使用约 6 分钟。");
    assert.equal(await text(page, ".budget-balance"), "当前余额: 60 积分");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a failing account or pricing request reads as unconfirmed until a refresh succeeds", async () => {
    for (const [method, pathname] of [
      ["GET", "/api/pricing/credits"],
      ["POST", "/api/desktop/account"],
    ]) {
      resetService();
      service.setRoute(method, pathname, { status: 503 });
      // While recording the notice shows too.
      const view = await openBudget({ locale: "en", active: true });
      const { page } = view;
      await page.getByText("Current balance or pricing is not confirmed. Refresh before starting.").waitFor();
      assert.equal(await text(page, ".budget-notice-title"), "Balance check unavailable", pathname);
      assert.equal(await text(page, ".budget-notice-line"), "Refresh to confirm your balance. Recording continues.");
      assert.equal(await page.locator(".budget-balance").count(), 0);

      service.clearRoutes();
      await page.getByRole("button", { name: "Refresh balance" }).click();
      await page.getByText("Current balance: 1000 credits").waitFor();
      assert.equal(await page.locator(".budget-notice").count(), 0, pathname);
      assert.deepEqual(view.errors, [], pathname);
      await view.close();
    }
  });
});
