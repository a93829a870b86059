// Recognition of permission errors in the texts that reach the overlay, so that a notice
// can offer the matching system settings page. Works on the text as it came (Chinese), so
// the patterns hold in both interface languages.
import type { SystemPermission } from "../platform/window";

/** Marks an error text as a missing screen-recording permission. */
export const SCREEN_CAPTURE_PERMISSION_PREFIX = "SCREEN_CAPTURE_PERMISSION_REQUIRED:";

// Both word orders: the product's own text reads "请在系统设置中允许 Corvane 录制屏幕…".
const SCREEN_RECORDING = /请在系统设置.*(屏幕.*录制.*允许 Corvane|允许 Corvane.*录制屏幕)/;
const MICROPHONE = /需要麦克风权限|麦克风.*[未无]授权|麦克风权限.*[拒绝未]/;
const SYSTEM_AUDIO = /需要系统音频录制权限|系统音频.*[未无]授权|系统音频.*权限/;

/** The permission an error text names, first match wins; undefined when none. */
export function permissionFromError(text: string | null | undefined): SystemPermission | undefined {
  const value = String(text ?? "");
  if (value.startsWith(SCREEN_CAPTURE_PERMISSION_PREFIX) || SCREEN_RECORDING.test(value)) return "screenRecording";
  if (MICROPHONE.test(value)) return "microphone";
  if (SYSTEM_AUDIO.test(value)) return "systemAudio";
  return undefined;
}

/** The text after the prefix, trimmed, when it carries one. */
export function stripPermissionPrefix(text: string): string {
  return text.startsWith(SCREEN_CAPTURE_PERMISSION_PREFIX)
    ? text.slice(SCREEN_CAPTURE_PERMISSION_PREFIX.length).trim()
    : text;
}
