// What the device check grid shows for a report (or for none yet). Pure; texts are the
// Chinese sources, localized where they are shown.
import type { AudioPermission, PreflightItem, PreflightReport } from "../interview/nativeCapture";

/** Shown while no check has run. */
export const PENDING_PREFLIGHT_ITEMS: readonly PreflightItem[] = [
  { id: "microphone", label: "麦克风", detail: "等待检查", status: "attention" },
  { id: "systemAudio", label: "系统音频", detail: "等待检查", status: "attention" },
  { id: "network", label: "网络", detail: "等待检查", status: "attention" },
  { id: "asr", label: "实时服务", detail: "等待检查", status: "attention" },
];

const PERMISSION_ITEMS: ReadonlySet<string> = new Set<AudioPermission>(["microphone", "systemAudio"]);
const STATUSES: ReadonlySet<string> = new Set(["ready", "attention", "blocked"]);

export interface CheckEntry {
  key: string;
  /** The permission a click requests; null for entries that are never enabled. */
  permission: AudioPermission | null;
  label: string;
  detail: string;
  /** "ready", "attention" or "blocked" (an unknown status shows as attention). */
  status: string;
  disabled: boolean;
  requesting: boolean;
  /** The action line of a permission entry that is not ready. */
  action: "授权" | "请求中" | null;
}

const text = (value: unknown) => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value));

/** The report's items, or the pending ones; a report without an item list counts as none. */
export function reportItems(report: PreflightReport | null | undefined): readonly PreflightItem[] {
  return report && Array.isArray(report.items) ? report.items : PENDING_PREFLIGHT_ITEMS;
}

export function checkEntries(report: PreflightReport | null | undefined, requestingPermission: string | null | undefined): CheckEntry[] {
  return reportItems(report).map((raw, index) => {
    const item = (raw ?? {}) as Partial<PreflightItem>;
    const id = text(item.id);
    const status = STATUSES.has(text(item.status)) ? text(item.status) : "attention";
    const permission = PERMISSION_ITEMS.has(id) ? (id as AudioPermission) : null;
    const requesting = permission !== null && requestingPermission === permission;
    const ready = status === "ready";
    return {
      key: `${id}-${index}`,
      permission,
      label: text(item.label),
      detail: requesting ? "等待系统确认…" : text(item.detail),
      status,
      disabled: permission === null || ready || requesting,
      requesting,
      action: permission === null || ready ? null : requesting ? "请求中" : "授权",
    };
  });
}

/** The check button's text. */
export function checkButtonText(isChecking: boolean, report: PreflightReport | null | undefined): string {
  if (isChecking) return "检查中…";
  return report ? "重新检查" : "开始检查";
}

/** A report exists and says the interview cannot start. */
export function startBlocked(report: PreflightReport | null | undefined): boolean {
  return Boolean(report) && report?.canStart !== true;
}
