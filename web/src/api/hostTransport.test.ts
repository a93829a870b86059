// apiFetch inside the desktop shell: the request goes to the host's HTTP service, never to
// the page's own network stack.
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { setUiLanguage } from "../i18n/uiLanguage";
import { API_ORIGIN, apiData, apiFetch } from "./client";

let fake: FakeHost | undefined;
afterEach(() => {
  fake?.uninstall();
  fake = undefined;
});

function hostAnswering(status: number, chunks: string[], headers: [string, string][] = [["content-type", "application/json"]]) {
  // Built with this realm's Uint8Array: jsdom's TextEncoder answers with Node's.
  const pending = chunks.map((chunk) => Uint8Array.from(new TextEncoder().encode(chunk)));
  return installFakeHost({
    handlers: {
      "plugin:http|fetch": () => 1,
      "plugin:http|fetch_send": () => ({ status, statusText: "", headers, rid: 2 }),
      "plugin:http|fetch_read_body": () => (pending.shift() ?? new Uint8Array(0)).buffer,
      "plugin:http|fetch_cancel_body": () => null,
    },
  });
}

describe("apiFetch in the desktop shell", () => {
  it("sends method, headers, body and the 10 s connect limit to the host", async () => {
    const browserFetch = vi.fn();
    vi.stubGlobal("fetch", browserFetch);
    fake = hostAnswering(200, ['{"code":0,', '"data":{"ok":true}}']);
    await expect(apiData("/api/desktop/account", "tok", { method: "POST", body: "{}" })).resolves.toEqual({ ok: true });
    expect(browserFetch).not.toHaveBeenCalled();
    const [request] = fake.callsOf("plugin:http|fetch");
    const args = request.args as { url: string; method: string; body: string; connectTimeout: number; headers: [string, string][] };
    expect([args.url, args.method, args.body, args.connectTimeout]).toEqual([`${API_ORIGIN}/api/desktop/account`, "POST", "{}", 10_000]);
    expect(Object.fromEntries(args.headers)).toEqual({
      authorization: "Bearer tok",
      "cache-control": "no-cache",
      "content-type": "application/json",
    });
  });

  it("rejects a transport failure with the service's own text as an error object", async () => {
    fake = installFakeHost({
      handlers: {
        "plugin:http|fetch": () => 1,
        "plugin:http|fetch_send": () => {
          throw "error sending request for url (x): connection timed out after 10000 ms";
        },
      },
    });
    const failure = await apiFetch("/api/x", "tok").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("error sending request for url (x): connection timed out after 10000 ms");
  });

  it("rejects a body cut off mid-read with an error object", async () => {
    fake = installFakeHost({
      handlers: {
        "plugin:http|fetch": () => 1,
        "plugin:http|fetch_send": () => ({ status: 200, statusText: "", headers: [], rid: 2 }),
        "plugin:http|fetch_read_body": () => {
          throw "connection reset by peer";
        },
      },
    });
    const failure = await apiData("/api/desktop/account", "tok").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("connection reset by peer");
  });

  it("keeps a reply whose headers the Response constructor refuses, as bytes or without them", async () => {
    const disposition = 'inline; filename="简历.json"';
    fake = hostAnswering(200, ['{"code":0,"data":"kept"}'], [
      ["content-type", "application/json"],
      ["content-disposition", disposition],
      ["bad name", "x"],
      ["x-after", "1"],
    ]);
    const response = await apiFetch("/api/x", "tok");
    const bytes = Uint8Array.from(response.headers.get("content-disposition") ?? "", (c) => c.charCodeAt(0));
    expect(new TextDecoder().decode(bytes)).toBe(disposition);
    expect(Array.from(response.headers.keys())).toEqual(["content-disposition", "content-type", "x-after"]);
    expect(await response.json()).toEqual({ code: 0, data: "kept" });

    fake.uninstall();
    fake = hostAnswering(200, ['{"code":0,"data":"kept"}'], [["content-disposition", disposition]]);
    await expect(apiData("/api/x", "tok")).resolves.toBe("kept");
  });

  it("turns a failed status into its sentence and releases the body unread", async () => {
    setUiLanguage("zh");
    fake = hostAnswering(429, ["never read"]);
    await expect(apiFetch("/api/x", "tok")).rejects.toThrow("操作过于频繁，请稍后重试。");
    expect(fake.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(1);
  });
});
