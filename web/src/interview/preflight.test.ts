import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { NO_ERRORS, setErrorSlot, shownError } from "./errorSlots";
import type { PreflightReport } from "./nativeCapture";
import { applyOnlineCheck, applyOnlineFailure, describeConnection, mergeDeviceReport, permissionFailureText } from "./preflight";

const device = (canStart = true): PreflightReport => ({
  platform: "windows",
  checkedAt: 1,
  canStart,
  items: [
    { id: "microphone", label: "麦克风", detail: "开始面试时授权", status: "attention" },
    { id: "network", label: "网络", detail: "启动会话时检查", status: "attention" },
    { id: "asr", label: "实时服务", detail: "启动会话时检查", status: "attention" },
  ],
});
const statuses = (report: PreflightReport) => report.items.map((item) => `${item.id}:${item.status}:${item.detail}`);

beforeEach(() => setUiLanguage("zh"));

describe("the device check with the service check", () => {
  it("marks network and asr ready with credits, asr blocked without", () => {
    expect(statuses(applyOnlineCheck(device(), 42, 10))).toEqual([
      "microphone:attention:开始面试时授权",
      "network:ready:线上服务可达 · 42 ms",
      "asr:ready:实时服务可用",
    ]);
    expect(applyOnlineCheck(device(), 42, 10).canStart).toBe(true);
    const broke = applyOnlineCheck(device(), 7, 0);
    expect(statuses(broke).slice(1)).toEqual(["network:ready:线上服务可达 · 7 ms", "asr:blocked:积分不足，请先在网页端充值"]);
    expect(broke.canStart).toBe(false);
    expect(applyOnlineCheck(device(false), 7, 10).canStart).toBe(false);
  });

  it("blocks both service items with the failure's text", () => {
    const failed = applyOnlineFailure(device(), new Error("服务暂时不可用 (503)"));
    expect(statuses(failed).slice(1)).toEqual(["network:blocked:服务暂时不可用 (503)", "asr:blocked:服务暂时不可用 (503)"]);
    expect(failed.canStart).toBe(false);
    expect(statuses(applyOnlineFailure(device(), "x")).slice(1)).toEqual(["network:blocked:线上服务不可用", "asr:blocked:线上服务不可用"]);
  });

  it("a later device report keeps the last service results", () => {
    expect(mergeDeviceReport(null, device()).canStart).toBe(false);
    const checked = applyOnlineCheck(device(), 42, 10);
    const fresh = { ...device(), checkedAt: 9, items: device().items.map((item) => (item.id === "microphone" ? { ...item, status: "ready" as const } : item)) };
    const merged = mergeDeviceReport(checked, fresh);
    expect(statuses(merged)).toEqual(["microphone:ready:开始面试时授权", "network:ready:线上服务可达 · 42 ms", "asr:ready:实时服务可用"]);
    expect([merged.checkedAt, merged.canStart]).toEqual([9, true]);
    expect(mergeDeviceReport(applyOnlineCheck(device(), 1, 0), fresh).canStart).toBe(false);
  });

  it("labels connections and permission failures", () => {
    expect(["connecting", "reconnecting", "online", "idle", "x"].map(describeConnection)).toEqual([
      "正在连接", "连接中断", "双通道在线", "未开始", "未开始",
    ]);
    expect([permissionFailureText(new Error("e")), permissionFailureText("denied"), permissionFailureText(" "), permissionFailureText(3)]).toEqual([
      "e", "denied", "无法完成系统授权", "无法完成系统授权",
    ]);
  });
});

describe("error slots", () => {
  it("shows the newest standing text; clearing one slot uncovers the others", () => {
    let slots = setErrorSlot(NO_ERRORS, "upload", "转写记录暂时无法保存");
    slots = setErrorSlot(slots, "relay", "实时服务连接中断，正在自动重连。");
    expect(shownError(slots)).toBe("实时服务连接中断，正在自动重连。");
    // A successful reconnect clears only its own text.
    slots = setErrorSlot(slots, "relay", "");
    expect(shownError(slots)).toBe("转写记录暂时无法保存");
    slots = setErrorSlot(slots, "capture", "microphone: lost");
    slots = setErrorSlot(slots, "upload", "转写记录暂时无法保存");
    expect(shownError(slots)).toBe("转写记录暂时无法保存");
    slots = setErrorSlot(slots, "upload", "");
    expect(shownError(slots)).toBe("microphone: lost");
    expect(shownError(NO_ERRORS)).toBe("");
    expect(setErrorSlot(NO_ERRORS, "answer", "")).toBe(NO_ERRORS);
  });
});
