// The relay's wire, pure: capture frames decoded and interleaved into the two-channel frames
// it takes, its JSON messages read, and the texts its failures show as.
import { localize } from "../i18n/uiLanguage";

/** Samples of one 20 ms frame of one source at 16 kHz. */
export const FRAME_SAMPLES = 320;
/** Bytes of one two-channel frame: 320 pairs of 16-bit samples. */
export const STEREO_FRAME_BYTES = FRAME_SAMPLES * 2 * 2;
/** The longest transcript text used; the relay is outside our control. */
export const MAX_SEGMENT_TEXT = 8_000;

export type TranscriptSource = "microphone" | "system";

/** A downstream message of the relay; only `type` is always looked at. */
export interface RelayMessage {
  type?: unknown;
  channel_index?: unknown;
  text?: unknown;
  is_final?: unknown;
  speech_final?: unknown;
  message?: unknown;
  error?: unknown;
}

/** A text message that holds a JSON object; anything else (bytes, other JSON) is null. */
export function parseRelayMessage(data: unknown): RelayMessage | null {
  if (typeof data !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as RelayMessage) : null;
}

export function relayErrorText(message: RelayMessage): string {
  if (typeof message.message === "string" && message.message) return message.message;
  const error = message.error;
  if (typeof error === "string" && error) return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return localize("实时服务暂时不可用");
}

export function sendFailureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && failure.trim()) return localize("实时服务发送失败：{0}", failure);
  return localize("实时服务网络发送失败，正在自动重连。");
}

/** A relay text as used: not a string counts as empty; trimmed; at most 8,000 code units. */
export function segmentText(text: unknown): string {
  if (typeof text !== "string") return "";
  let kept = text.trim();
  if (kept.length > MAX_SEGMENT_TEXT) {
    kept = kept.slice(0, MAX_SEGMENT_TEXT);
    // Never end on the first half of a surrogate pair.
    const last = kept.charCodeAt(kept.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) kept = kept.slice(0, -1);
    kept = kept.trimEnd();
  }
  return kept;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Standard padded base64 of little-endian 16-bit samples; malformed text fails. */
export function decodePcm16(base64: string): Int16Array {
  if (typeof base64 !== "string" || !BASE64.test(base64)) throw new Error("invalid base64 samples");
  const binary = atob(base64);
  if (binary.length % 2 !== 0) throw new Error("odd number of sample bytes");
  const samples = new Int16Array(binary.length / 2);
  for (let i = 0; i < samples.length; i += 1) {
    const value = binary.charCodeAt(2 * i) | (binary.charCodeAt(2 * i + 1) << 8);
    samples[i] = value >= 0x8000 ? value - 0x10000 : value;
  }
  return samples;
}

/** Microphone sample, system sample, ... as little-endian bytes (channel 0 is the microphone). */
export function interleaveStereo(microphone: Int16Array, system: Int16Array): Uint8Array {
  if (microphone.length !== system.length) throw new Error(localize("双通道音频帧长度不一致"));
  const bytes = new Uint8Array(microphone.length * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < microphone.length; i += 1) {
    view.setInt16(4 * i, microphone[i], true);
    view.setInt16(4 * i + 2, system[i], true);
  }
  return bytes;
}

/** True when some sample reaches the speech threshold. */
export function hasSpeechEnergy(samples: Int16Array, threshold: number): boolean {
  for (let i = 0; i < samples.length; i += 1) {
    if (Math.abs(samples[i]) >= threshold) return true;
  }
  return false;
}

/** True when some sample of either channel of a two-channel frame reaches the threshold. */
export function stereoFrameHasSpeech(frame: Uint8Array, threshold: number): boolean {
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  for (let at = 0; at + 1 < frame.byteLength; at += 2) {
    if (Math.abs(view.getInt16(at, true)) >= threshold) return true;
  }
  return false;
}
