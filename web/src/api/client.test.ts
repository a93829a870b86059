import { beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { API_ORIGIN, apiData, apiFetch, httpErrorText } from "./client";

function reply(status: number, body: unknown = {}): Response {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
}

beforeEach(() => setUiLanguage("zh"));

describe("httpErrorText", () => {
  it.each([
    [401, "/api/interviews/screenshot", "登录状态已过期，请重新连接账号。"],
    [429, "/api/x", "操作过于频繁，请稍后重试。"],
    [402, "", "积分不足，请先在网页端充值。"],
    [409, "/api/interviews/screenshot", "此截图模型已下线，请更新客户端并选择新的截图模型。"],
    [422, "/api/interviews/screenshot", "无法识别题目，请重新截取清晰图片。"],
    [409, "/api/interviews/screenshot?x=1", "服务暂时不可用 (409)"],
    [422, "/api/desktop/account", "服务暂时不可用 (422)"],
    [500, "", "服务暂时不可用 (500)"],
  ])("%d on %j", async (status, path, expected) => {
    expect(await httpErrorText(reply(status), path)).toBe(expected);
  });

  it("speaks English and releases the unread body", async () => {
    setUiLanguage("en");
    const response = reply(503, "secret server text");
    expect(await httpErrorText(response)).toBe("Service unavailable (503)");
    expect(response.bodyUsed || response.body?.locked !== false).toBe(true);
  });
});

describe("apiFetch and apiData in a plain browser", () => {
  const fetchMock = vi.fn<typeof fetch>();
  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal("fetch", fetchMock);
  });

  it("sends the token, no-store and JSON content type only with a body", async () => {
    fetchMock.mockResolvedValue(reply(200));
    await apiFetch("/api/a?b=1", "tok");
    await apiFetch("/api/a", "tok", { method: "POST", body: "{}", headers: { "content-type": "text/plain", "X-Extra": "1" } });
    const [url, first] = fetchMock.mock.calls[0];
    expect(url).toBe(`${API_ORIGIN}/api/a?b=1`);
    const headers = new Headers(first?.headers);
    expect(first?.cache).toBe("no-store");
    expect([headers.get("authorization"), headers.get("cache-control"), headers.has("content-type")]).toEqual([
      "Bearer tok",
      "no-cache",
      false,
    ]);
    const second = new Headers(fetchMock.mock.calls[1][1]?.headers);
    expect([second.get("content-type"), second.get("x-extra")]).toEqual(["text/plain", "1"]);
  });

  it("rejects a non-2xx status with its sentence", async () => {
    fetchMock.mockResolvedValue(reply(401, { message: "expired token abc" }));
    await expect(apiFetch("/api/a", "")).rejects.toThrow("登录状态已过期，请重新连接账号。");
  });

  it.each([
    ["code 0 with data", { code: 0, data: { n: 1 } }, { n: 1 }],
    ["code 0 with data null", { code: 0, data: null }, null],
  ])("resolves %s", async (_name, body, expected) => {
    fetchMock.mockResolvedValue(reply(200, body));
    await expect(apiData("/api/a", "t")).resolves.toEqual(expected);
  });

  it.each([
    ["code as text", { code: "0", data: 1 }, "请求失败"],
    ["no envelope", [1, 2], "请求失败"],
    ["null body", null, "请求失败"],
    ["the service's message", { code: 7, message: "余额已冻结" }, "余额已冻结"],
    ["an empty message", { code: 7, message: "" }, "请求失败"],
  ])("rejects %s", async (_name, body, message) => {
    fetchMock.mockResolvedValue(reply(200, body));
    await expect(apiData("/api/a", "t")).rejects.toThrow(message);
  });

  it("passes the JSON reader's error on for a body that is not JSON", async () => {
    fetchMock.mockResolvedValue(reply(200, "<html>"));
    await expect(apiData("/api/a", "t")).rejects.toThrow(SyntaxError);
  });
});
