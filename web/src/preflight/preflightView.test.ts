import { describe, expect, it } from "vitest";
import type { PreflightReport } from "../interview/nativeCapture";
import { checkButtonText, checkEntries, startBlocked } from "./preflightView";

const report = (statuses: Record<string, string>, canStart = true) =>
  ({
    platform: "windows",
    checkedAt: 1,
    canStart,
    items: Object.entries(statuses).map(([id, status]) => ({ id, label: id, detail: `${id} detail`, status })),
  }) as PreflightReport;

// [id, disabled, detail, action] per entry.
const summary = (entries: ReturnType<typeof checkEntries>) => entries.map((entry) => [entry.key.split("-")[0], entry.disabled, entry.detail, entry.action]);

describe("the check grid", () => {
  it("before a check: the pending items, the two audio ones clickable", () => {
    expect(summary(checkEntries(null, null))).toEqual([
      ["microphone", false, "等待检查", "授权"],
      ["systemAudio", false, "等待检查", "授权"],
      ["network", true, "等待检查", null],
      ["asr", true, "等待检查", null],
    ]);
  });

  it("a running request disables only its own entry; ready entries are no buttons", () => {
    const entries = checkEntries(report({ microphone: "attention", systemAudio: "blocked", network: "ready", asr: "odd" }), "microphone");
    expect(summary(entries)).toEqual([
      ["microphone", true, "等待系统确认…", "请求中"],
      ["systemAudio", false, "systemAudio detail", "授权"],
      ["network", true, "network detail", null],
      ["asr", true, "asr detail", null],
    ]);
    expect(entries.map((entry) => entry.status)).toEqual(["attention", "blocked", "ready", "attention"]);
    expect(summary(checkEntries(report({ microphone: "ready" }), null))).toEqual([["microphone", true, "microphone detail", null]]);
  });

  it.each([
    [null, false, "开始检查", false],
    [null, true, "检查中…", false],
    [report({}, true), false, "重新检查", false],
    [report({}, false), false, "重新检查", true],
  ])("button and footer (%#)", (shown, checking, button, blocked) => {
    expect(checkButtonText(checking, shown)).toBe(button);
    expect(startBlocked(shown)).toBe(blocked);
  });
});
