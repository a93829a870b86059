// The onboarding hook and screen under React's strict mode (effects run, are cleaned up and
// run again), with the clock under the test's control.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { PermissionSetupScreen } from "./PermissionSetupScreen";
import { readOnboardingPermissions } from "./permissions";
import { useOnboardingPermissions } from "./useOnboardingPermissions";
import { deferred } from "../testing/deferred";

let fake: FakeHost | undefined;
let snapshot: Record<string, unknown>;
let probe: () => unknown;

const windows = (microphone: string) => ({ platform: "windows", microphone, systemAudio: "notRequired", screenRecording: "notRequired" });

function Screen() {
  const permissions = useOnboardingPermissions();
  return (
    <>
      <PermissionSetupScreen permissions={permissions} onQuit={() => {}} />
      <output data-testid="ready">{String(permissions.ready)}</output>
    </>
  );
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

const checks = () => fake!.callsOf("get_onboarding_permissions").length;
const row = (label: string) => screen.getByText(label).closest("li")!;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval"] });
  setUiLanguage("zh");
  snapshot = windows("missing");
  probe = () => snapshot;
  fake = installFakeHost({ handlers: { get_onboarding_permissions: () => probe(), request_onboarding_permission: () => null } });
});
afterEach(() => {
  cleanup();
  fake?.uninstall();
  vi.useRealTimers();
});

async function mount() {
  render(
    <StrictMode>
      <Screen />
    </StrictMode>,
  );
  await settle();
}

describe("onboarding in strict mode", () => {
  it("missing, a request, the focus check, granted: then the polling stops", async () => {
    await mount();
    expect(checks()).toBe(1);
    const microphone = row("麦克风");
    expect(microphone.dataset.complete).toBe("false");
    expect(microphone.textContent).toContain("○");
    expect(microphone.textContent).toContain("请开启“麦克风访问权限”和“允许桌面应用访问麦克风”。");
    expect(row("系统音频").textContent).toContain("此系统无需授权");

    const request = deferred<null>();
    fake!.handle("request_onboarding_permission", () => request.promise);
    fireEvent.click(screen.getByRole("button", { name: "去授权" }));
    await settle();
    expect(fake!.callsOf("request_onboarding_permission").map((call) => call.args)).toEqual([{ permission: "microphone" }]);
    expect(screen.getByRole("button", { name: "等待系统确认…" }).hasAttribute("disabled")).toBe(true);
    // The settings app is open: neither the interval nor a focus checks meanwhile.
    await act(async () => vi.advanceTimersByTime(5_000));
    fireEvent.focus(window);
    await settle();
    expect(checks()).toBe(1);

    request.resolve(null);
    await settle();
    expect(checks()).toBe(2);
    expect(screen.getByRole("button", { name: "去授权" }).hasAttribute("disabled")).toBe(false);

    snapshot = windows("granted");
    fireEvent.focus(window);
    await settle();
    expect(checks()).toBe(3);
    expect(screen.getByTestId("ready").textContent).toBe("true");
    expect(row("麦克风").dataset.complete).toBe("true");
    expect(row("麦克风").textContent).toContain("已授权");

    await act(async () => vi.advanceTimersByTime(60_000));
    fireEvent.focus(window);
    await settle();
    expect(checks()).toBe(3);
  });

  it("a focus while the interval's check runs joins it: one call", async () => {
    await mount();
    const slow = deferred<unknown>();
    probe = () => slow.promise;
    await act(async () => vi.advanceTimersByTime(2_500));
    fireEvent.focus(window);
    await settle();
    expect(checks()).toBe(2);
    expect(screen.getByRole("button", { name: "检查中…" }).hasAttribute("disabled")).toBe(true);
    slow.resolve(windows("missing"));
    await settle();
    expect(screen.getByRole("button", { name: "重新检查" }).hasAttribute("disabled")).toBe(false);
  });

  it("a failed check after a good one drops the report until a later check succeeds", async () => {
    await mount();
    probe = () => {
      throw "permission probe failed";
    };
    await act(async () => vi.advanceTimersByTime(2_500));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("permission probe failed");
    const buttons = screen.getAllByRole("button", { name: "去授权" });
    expect(buttons.map((button) => button.hasAttribute("disabled"))).toEqual([true, true, true]);
    expect(row("系统音频").textContent).toContain("○");

    probe = () => snapshot;
    await act(async () => vi.advanceTimersByTime(2_500));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "去授权" }).hasAttribute("disabled")).toBe(false);
  });

  it("shows a failed request's text after the check that follows it", async () => {
    await mount();
    fake!.handle("request_onboarding_permission", () => {
      throw "无法打开系统设置：no sound settings application found";
    });
    fireEvent.click(screen.getByRole("button", { name: "去授权" }));
    await settle();
    expect(checks()).toBe(2);
    expect(screen.getByRole("alert").textContent).toBe("无法打开系统设置：no sound settings application found");
  });
});

it("reads unknown or missing states as unknown and shows their note", async () => {
  expect(readOnboardingPermissions({ platform: "linux", microphone: "prompt", systemAudio: null })).toEqual({
    platform: "linux",
    microphone: "unknown",
    systemAudio: "unknown",
    screenRecording: "unknown",
  });
  snapshot = { platform: "linux", microphone: "granted", systemAudio: "notRequired", screenRecording: "denied" };
  await mount();
  expect(row("屏幕录制").textContent).toContain("暂时无法确认权限，请检查系统设置后重试。");
  expect(screen.getByRole("button", { name: "去授权" }).hasAttribute("disabled")).toBe(false);
  expect(screen.getByTestId("ready").textContent).toBe("false");
});
