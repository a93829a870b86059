// The native capture bridge: the device preflight, the two audio permission requests and the
// capture start and stop, through the host's commands. Outside the desktop shell (a plain
// browser in development) it answers a fixed preview report and refuses the rest.
import { localize } from "../i18n/uiLanguage";
import { Channel, invoke, isDesktopShell } from "../platform/host";

export type PreflightStatus = "ready" | "attention" | "blocked";

export interface PreflightItem {
  id: string;
  label: string;
  detail: string;
  status: PreflightStatus;
}

export interface PreflightReport {
  platform: string;
  /** Unix milliseconds. */
  checkedAt: number;
  items: PreflightItem[];
  canStart: boolean;
}

export type AudioPermission = "microphone" | "systemAudio";

/** A message of a capture session's channel. */
export type AudioEvent =
  | { kind: "ready"; processing_mode: string; frame_duration_ms: number }
  | {
      kind: "pcm";
      sessionId: string;
      source: "microphone" | "system";
      seq: number;
      captureTime: number;
      sampleRate: number;
      samplesBase64: string;
    }
  | {
      kind: "level";
      source: "microphone" | "system";
      rms: number | null;
      resampled_rms: number | null;
      sent_rms: number | null;
      capture_time: number;
      sent_frames: number;
    }
  | { kind: "failure"; category: string; message: string }
  | { kind: "stopped" };

function browserPreviewReport(): PreflightReport {
  const online = typeof navigator === "undefined" || navigator.onLine !== false;
  return {
    platform: "browser-preview",
    checkedAt: Date.now(),
    canStart: false,
    items: [
      { id: "microphone", label: localize("麦克风"), detail: localize("请在桌面应用中检查"), status: "attention" },
      { id: "systemAudio", label: localize("系统音频"), detail: localize("需要原生平台适配器"), status: "blocked" },
      {
        id: "network",
        label: localize("网络"),
        detail: online ? localize("已连接") : localize("未连接"),
        status: online ? "ready" : "blocked",
      },
      { id: "asr", label: localize("实时服务"), detail: localize("启动会话时检查"), status: "attention" },
    ],
  };
}

// The host rejects with plain strings; the page's failures are error objects.
function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(typeof reason === "string" ? reason : String(reason));
}

export async function fetchDevicePreflight(): Promise<PreflightReport> {
  if (!isDesktopShell()) return browserPreviewReport();
  try {
    return await invoke<PreflightReport>("run_preflight");
  } catch (reason) {
    throw asError(reason);
  }
}

export async function requestNativeAudioPermission(permission: AudioPermission | string): Promise<PreflightReport> {
  if (!isDesktopShell()) throw new Error(localize("请在桌面应用中完成设备授权。"));
  const command = permission === "microphone" ? "request_microphone_permission" : "request_system_audio_permission";
  try {
    return await invoke<PreflightReport>(command);
  } catch (reason) {
    throw asError(reason);
  }
}

/** The page's own words for the three capture codes; other texts pass unchanged. */
export function captureFailureText(reason: string): string {
  switch (reason) {
    case "audio_device_start_timeout":
      return localize("音频设备启动超时，请检查系统音频设备后重新启动应用。");
    case "audio_device_initializing":
      return localize("系统音频设备仍未响应，请重新启动应用后再试。");
    case "capture_cancelled":
      return localize("已取消启动录音。");
    default:
      return reason;
  }
}

/**
 * Starts a capture session whose messages go to `onEvent`. The session's channel (and with it
 * `onEvent` and all it holds) is released when the session sends "stopped", when the start
 * fails, or when `ended` fires (the caller's device stop has answered).
 */
export async function startNativeCapture(
  sessionId: string,
  onEvent: (event: AudioEvent) => void,
  ended?: AbortSignal,
): Promise<void> {
  if (!isDesktopShell()) throw new Error(localize("请使用桌面应用启动双通道采集。"));
  const release = () => {
    channel.release();
    ended?.removeEventListener("abort", release);
  };
  const channel: Channel<AudioEvent> = new Channel<AudioEvent>((event) => {
    onEvent(event);
    if (event?.kind === "stopped") release();
  });
  if (ended?.aborted) release();
  else ended?.addEventListener("abort", release);
  try {
    await invoke("start_capture", { sessionId, onEvent: channel });
  } catch (reason) {
    release();
    throw new Error(captureFailureText(reason instanceof Error ? reason.message : String(reason)));
  }
}

export async function stopNativeCapture(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await invoke("stop_capture");
  } catch (reason) {
    throw asError(reason);
  }
}
