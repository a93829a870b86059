import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { cutText, durationText, replyPage, replyPages } from "./historyView";

beforeEach(() => setUiLanguage("zh"));

describe("history list rules", () => {
  it.each([
    ["x".repeat(250), 200, "x".repeat(200)],
    [`${"x".repeat(199)}😀y`, 200, "x".repeat(199)],
    [`${"x".repeat(198)}😀y`, 200, `${"x".repeat(198)}😀`],
    ["short", 200, "short"],
  ])("cuts to whole characters (%#)", (text, limit, cut) => {
    expect(cutText(text, limit)).toBe(cut);
    expect(() => encodeURIComponent(cutText(text, limit))).not.toThrow();
  });

  it.each([
    [3, 3, 3],
    [1, 0, 1],
    [4, 3, null],
    [0, 3, null],
    [2.5, 3, null],
    ["2", 3, null],
    [null, 3, null],
  ])("page %s of %s pages -> %s", (page, pages, accepted) => {
    expect(replyPage(page, replyPages(pages))).toBe(accepted);
  });

  it.each([
    [20, " · 1 分钟"],
    [90, " · 2 分钟"],
    [0, ""],
    [null, ""],
    [-5, ""],
  ])("duration %s -> %j", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
