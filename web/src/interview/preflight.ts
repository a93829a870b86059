// The device check as the live interview shows it: the device report merged with the
// service check, and the label of the connection state. Pure.
import { localize } from "../i18n/uiLanguage";
import type { ConnectionState } from "./records";
import type { PreflightItem, PreflightReport } from "./nativeCapture";

const SERVICE_ITEMS = new Set(["network", "asr"]);

function withItem(report: PreflightReport, id: string, change: Partial<PreflightItem>): PreflightItem[] {
  return report.items.map((item) => (item.id === id ? { ...item, ...change } : item));
}

/** The device report after a successful service check. */
export function applyOnlineCheck(report: PreflightReport, latencyMs: number, remainingCredits: number): PreflightReport {
  const hasCredits = remainingCredits > 0;
  let items = withItem(report, "network", { status: "ready", detail: localize("线上服务可达 · {0} ms", latencyMs) });
  items = withItem(
    { ...report, items },
    "asr",
    hasCredits
      ? { status: "ready", detail: localize("实时服务可用") }
      : { status: "blocked", detail: localize("积分不足，请先在网页端充值") },
  );
  return { ...report, items, canStart: report.canStart && hasCredits };
}

/** The device report after a failed service check. */
export function applyOnlineFailure(report: PreflightReport, failure: unknown): PreflightReport {
  const detail = failure instanceof Error ? failure.message : localize("线上服务不可用");
  const items = report.items.map((item) => (SERVICE_ITEMS.has(item.id) ? { ...item, status: "blocked" as const, detail } : item));
  return { ...report, items, canStart: false };
}

/** A new device report merged into the shown one; the last service check's items stay. */
export function mergeDeviceReport(previous: PreflightReport | null, report: PreflightReport): PreflightReport {
  if (!previous) return { ...report, canStart: false };
  const items = report.items.map((item) => {
    if (!SERVICE_ITEMS.has(item.id)) return item;
    return previous.items.find((earlier) => earlier.id === item.id) ?? item;
  });
  const servicesReady = items.every((item) => !SERVICE_ITEMS.has(item.id) || item.status === "ready");
  return { ...report, items, canStart: report.canStart && servicesReady };
}

export function describeConnection(connection: ConnectionState | string): string {
  switch (connection) {
    case "connecting":
      return localize("正在连接");
    case "reconnecting":
      return localize("连接中断");
    case "online":
      return localize("双通道在线");
    default:
      return localize("未开始");
  }
}

/** The text of a failed permission request. */
export function permissionFailureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && failure.trim()) return failure;
  return localize("无法完成系统授权");
}
