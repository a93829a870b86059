import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { DownloadProgress, InvalidUpdateAnswer, compareVersions, readFoundUpdate, updateButtonLabel } from "./updateState";

beforeEach(() => setUiLanguage("zh"));

describe("updateButtonLabel", () => {
  it.each([
    ["idle", null, "检查更新", "Check for updates"],
    ["checking", null, "正在检查…", "Checking…"],
    ["installing", null, "自动更新中…", "Updating…"],
    ["installing", 42, "自动更新中 42%", "Updating 42%"],
    ["available", null, "更新到 0.2.0", "Update to 0.2.0"],
    ["current", null, "已是最新版本", "You're up to date"],
    ["error", null, "重新检查更新", "Check again"],
  ] as const)("%s (%s)", (state, progress, chinese, english) => {
    expect(updateButtonLabel({ state, progress, version: "0.2.0" })).toBe(chinese);
    setUiLanguage("en");
    expect(updateButtonLabel({ state, progress, version: "0.2.0" })).toBe(english);
  });
});

describe("compareVersions", () => {
  it.each([
    ["0.1.17", "0.1.18", -1],
    ["0.1.17", "0.1.17", 0],
    ["0.10.0", "0.9.9", 1],
    ["1.0.0-alpha", "1.0.0", -1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-beta.11", "1.0.0-beta.2", 1],
    ["1.0.0-rc.1", "1.0.0-rc.1.1", -1],
    ["1.0.0+build.5", "1.0.0+build.9", 0],
    ["12345678901234567890.0.0", "12345678901234567891.0.0", -1],
  ])("%s against %s", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });

  it.each(["1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", " 1.0.0", ""])("%j is no version", (text) => {
    expect(compareVersions(text, "1.0.0")).toBeNull();
  });
});

describe("readFoundUpdate", () => {
  const answer = { rid: 7, currentVersion: "0.1.17", version: "0.2.0", date: null, body: "Fixes", rawJson: {} };
  it("reads the handle, version and notes", () => {
    expect(readFoundUpdate(answer)).toEqual({ rid: 7, version: "0.2.0", notes: "Fixes", currentVersion: "0.1.17" });
    expect(readFoundUpdate({ ...answer, body: null }).notes).toBe("");
  });

  it.each([
    ["a version that is not semantic", { ...answer, version: "2024.1" }],
    ["a numeric version", { ...answer, version: 2 }],
    ["notes that are not text", { ...answer, body: ["Fixes"] }],
    ["no handle", { ...answer, rid: "7" }],
    ["a fractional handle", { ...answer, rid: 7.5 }],
    ["an array", [7, "0.2.0"]],
  ])("refuses %s", (_name, value) => {
    expect(() => readFoundUpdate(value)).toThrow(InvalidUpdateAnswer);
  });
});

describe("DownloadProgress", () => {
  const run = (events: unknown[]) => {
    const progress = new DownloadProgress();
    return { shown: events.map((event) => progress.apply(event)), malformed: progress.malformed };
  };
  const started = (contentLength?: unknown) => ({ event: "Started", data: { contentLength } });
  const chunk = (chunkLength: unknown) => ({ event: "Progress", data: { chunkLength } });
  const finished = { event: "Finished" };

  it.each([
    ["a known size", [started(200), chunk(50), chunk(99), chunk(51), finished], [0, 25, 75, 100, 100]],
    ["chunks past the size", [started(100), chunk(80), chunk(80), finished], [0, 80, 100, 100]],
    ["no size", [started(), chunk(10), finished], [null, null, 100]],
    ["a null size", [started(null), chunk(10), finished], [null, null, 100]],
    ["a zero size", [started(0), chunk(10), finished], [null, null, 100]],
  ])("%s", (_name, events, shown) => {
    expect(run(events)).toEqual({ shown, malformed: false });
  });

  it.each([
    ["a size that is not a number", [started("100")]],
    ["a size that is not finite", [started(NaN)]],
    ["a negative size", [started(-1)]],
    ["a chunk that is not a number", [started(100), chunk(null)]],
    ["a negative chunk", [started(100), chunk(-5)]],
  ])("marks %s as malformed", (_name, events) => {
    expect(run(events).malformed).toBe(true);
  });
});
