import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import {
  fetchDevicePreflight,
  requestNativeAudioPermission,
  startNativeCapture,
  stopNativeCapture,
  type AudioEvent,
} from "./nativeCapture";

const REPORT = { platform: "windows", checkedAt: 5, items: [], canStart: true };

beforeEach(() => setUiLanguage("zh"));

describe("outside the desktop shell", () => {
  it("answers the browser-preview report and refuses permissions and capture", async () => {
    vi.stubGlobal("navigator", { ...navigator, onLine: false, language: "zh-CN" });
    const report = await fetchDevicePreflight();
    expect(report).toMatchObject({ platform: "browser-preview", canStart: false });
    expect(report.items.map((item) => [item.id, item.label, item.detail, item.status])).toEqual([
      ["microphone", "麦克风", "请在桌面应用中检查", "attention"],
      ["systemAudio", "系统音频", "需要原生平台适配器", "blocked"],
      ["network", "网络", "未连接", "blocked"],
      ["asr", "实时服务", "启动会话时检查", "attention"],
    ]);
    await expect(requestNativeAudioPermission("microphone")).rejects.toThrow("请在桌面应用中完成设备授权。");
    await expect(startNativeCapture("s", () => {})).rejects.toThrow("请使用桌面应用启动双通道采集。");
    await expect(stopNativeCapture()).resolves.toBeUndefined();
  });
});

describe("inside the desktop shell", () => {
  let fake: FakeHost;
  beforeEach(() => {
    fake = installFakeHost({
      handlers: {
        run_preflight: () => REPORT,
        request_microphone_permission: () => ({ ...REPORT, checkedAt: 6 }),
        request_system_audio_permission: () => ({ ...REPORT, checkedAt: 7 }),
        stop_capture: () => null,
      },
    });
  });
  afterEach(() => fake.uninstall());

  it("runs the preflight and the two permission commands", async () => {
    expect(await fetchDevicePreflight()).toEqual(REPORT);
    expect((await requestNativeAudioPermission("microphone")).checkedAt).toBe(6);
    expect((await requestNativeAudioPermission("systemAudio")).checkedAt).toBe(7);
    await stopNativeCapture();
    expect(fake.calls.map((call) => call.name)).toEqual([
      "run_preflight",
      "request_microphone_permission",
      "request_system_audio_permission",
      "stop_capture",
    ]);
  });

  it("starts capture with the session id and a channel whose messages reach the handler", async () => {
    const events: AudioEvent[] = [];
    fake.handle("start_capture", () => null);
    await startNativeCapture(" s-1 ", (event) => events.push(event));
    const [call] = fake.callsOf("start_capture");
    const channel = (call.args as { onEvent: { __cvnChannel: number } }).onEvent.__cvnChannel;
    expect(call.args).toEqual({ sessionId: " s-1 ", onEvent: { __cvnChannel: channel } });
    fake.push(channel, { kind: "ready", processing_mode: "aec3", frame_duration_ms: 20 });
    expect(events).toEqual([{ kind: "ready", processing_mode: "aec3", frame_duration_ms: 20 }]);
  });

  it.each([
    ["its \"stopped\"", (channel: number) => fake.push(channel, { kind: "stopped" })],
    ["the end of its recording's device stop", (_channel: number, ended: AbortController) => ended.abort()],
  ])("releases a session's channel, and the handler with it, on %s", async (_case, end) => {
    const events: string[] = [];
    fake.handle("start_capture", () => null);
    const ended = new AbortController();
    await startNativeCapture("s", (event) => events.push(event.kind), ended.signal);
    const [channel] = fake.liveChannelIds();
    end(channel, ended);
    expect(fake.liveChannelIds()).toEqual([]);
    fake.push(channel, { kind: "ready", processing_mode: "aec3", frame_duration_ms: 20 });
    expect(events.filter((kind) => kind === "ready")).toEqual([]);
  });

  it("releases the channel of a start that fails", async () => {
    fake.handle("start_capture", () => {
      throw "capture_cancelled";
    });
    await expect(startNativeCapture("s", () => {}, new AbortController().signal)).rejects.toThrow("已取消启动录音。");
    expect(fake.liveChannelIds()).toEqual([]);
  });

  it.each([
    ["audio_device_start_timeout", "音频设备启动超时，请检查系统音频设备后重新启动应用。"],
    ["audio_device_initializing", "系统音频设备仍未响应，请重新启动应用后再试。"],
    ["capture_cancelled", "已取消启动录音。"],
    ["麦克风启动失败：device busy", "麦克风启动失败：device busy"],
    ["capture_cancelled ", "capture_cancelled "],
  ])("words the start failure %j", async (reason, text) => {
    fake.handle("start_capture", () => {
      throw reason;
    });
    await expect(startNativeCapture("s", () => {})).rejects.toThrow(text);
  });
});
