// The permissions onboarding asks about, how the back end's snapshot is read, and when the
// user may move on to sign-in.

export type SystemPermission = "microphone" | "systemAudio" | "screenRecording";
export type PermissionState = "granted" | "notRequired" | "missing" | "unknown";

export interface OnboardingPermissions {
  platform: string;
  microphone: PermissionState;
  systemAudio: PermissionState;
  screenRecording: PermissionState;
}

export const ONBOARDING_PERMISSIONS: readonly SystemPermission[] = ["microphone", "systemAudio", "screenRecording"];

export const PERMISSION_LABELS: Record<SystemPermission, string> = {
  microphone: "麦克风",
  systemAudio: "系统音频",
  screenRecording: "屏幕录制",
};

export const PERMISSION_PURPOSES: Record<SystemPermission, string> = {
  microphone: "用于识别你说的话，生成候选人转写。",
  systemAudio: "用于识别会议中的对方声音，生成面试官转写。",
  screenRecording: "用于全屏截图和局部截图解题。",
};

const STATES = new Set<string>(["granted", "notRequired", "missing", "unknown"]);

/** A state the page does not know, or none at all, reads as "unknown". */
export function readPermissionState(value: unknown): PermissionState {
  return typeof value === "string" && STATES.has(value) ? (value as PermissionState) : "unknown";
}

/** Reads the back end's snapshot field by field. */
export function readOnboardingPermissions(value: unknown): OnboardingPermissions {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return {
    platform: typeof record.platform === "string" ? record.platform : "",
    microphone: readPermissionState(record.microphone),
    systemAudio: readPermissionState(record.systemAudio),
    screenRecording: readPermissionState(record.screenRecording),
  };
}

export function isPermissionComplete(state: PermissionState): boolean {
  return state === "granted" || state === "notRequired";
}

export function isOnboardingReady(report: OnboardingPermissions | null | undefined): boolean {
  return !!report && ONBOARDING_PERMISSIONS.every((permission) => isPermissionComplete(report[permission]));
}
