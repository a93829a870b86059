import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { whenWindowSettled } from "../overlay/windowMode";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { readAnswerPreferences, type AnswerPreferences } from "../prefs/preferences";
import { deferred } from "../testing/deferred";
import { DesktopApp, withoutUserFields } from "./DesktopApp";
import { isRegionCaptureWindow } from "./regionWindow";

let fake: FakeHost | null = null;
afterEach(() => {
  cleanup();
  fake?.uninstall();
  fake = null;
});

const GRANTED = { platform: "linux", microphone: "granted", systemAudio: "notRequired", screenRecording: "notRequired" };

describe("loading overlay", () => {
  it("drags the window on a primary-button press of the toolbar only", async () => {
    fake = installFakeHost({
      handlers: {
        get_onboarding_permissions: () => GRANTED,
        // The first read of the sign-in state never ends here.
        refresh_desktop_session: () => new Promise(() => {}),
      },
    });
    const { container } = render(<DesktopApp />);
    await act(async () => {
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    });
    const toolbar = container.querySelector(".floating-shell > header.float-toolbar")!;
    expect(toolbar.querySelector(".float-loading")?.textContent).toMatch(/正在连接账户…|Connecting your account…/);
    fireEvent.pointerDown(toolbar, { button: 2 });
    fireEvent.pointerDown(toolbar, { button: 0 });
    await Promise.resolve();
    expect(fake.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("neither moves nor resizes the window while the sign-in state loads", async () => {
    const permissions = deferred<typeof GRANTED>();
    fake = installFakeHost({
      handlers: {
        get_onboarding_permissions: () => permissions.promise,
        refresh_desktop_session: () => new Promise(() => {}),
        set_floating_visibility: () => null,
        "plugin:window|current_monitor": () => ({
          name: "screen",
          position: { x: 0, y: 0 },
          size: { width: 1920, height: 1080 },
          scaleFactor: 1,
          workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
        }),
        "plugin:window|outer_position": () => ({ x: 10, y: 20 }),
        "plugin:window|scale_factor": () => 1,
      },
    });
    const windowOps = () =>
      fake!.calls.filter((call) => /^(plugin:window\|set_(size|position|decorations)|set_floating_visibility)$/.test(call.name)).length;
    const { container } = render(<DesktopApp />);
    // Onboarding: the window is framed and centred.
    await act(async () => {
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
      await whenWindowSettled();
    });
    const framed = windowOps();
    expect(framed).toBeGreaterThan(0);
    await act(async () => {
      permissions.resolve(GRANTED);
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    });
    expect(container.querySelector(".float-loading")).not.toBeNull();
    await act(() => whenWindowSettled());
    expect(windowOps()).toBe(framed);
  });

  it("outside the shell stays on the onboarding screen with its text", async () => {
    setUiLanguage("zh");
    const { findByRole } = render(<DesktopApp />);
    expect((await findByRole("alert")).textContent).toBe("请在桌面应用中完成设备授权。");
  });
});

it("takes only the exact fragment as the region window", () => {
  const cases: [string, boolean][] = [
    ["#capture-region", true],
    ["#capture-regionx", false],
    ["#Capture-Region", false],
    ["", false],
    ["#", false],
  ];
  for (const [hash, expected] of cases) expect(isRegionCaptureWindow(hash)).toBe(expected);
});

it("a sign-out empties the six fields of the signed-in user and keeps every other preference", () => {
  const others = readAnswerPreferences(
    { language: "ja", recognitionLanguage: "en", responseLength: "short", modelChoice: "default", useKnowledge: false, knowledgeLimit: 3 },
    "en",
  );
  const userFields: Partial<AnswerPreferences> = {
    targetRole: "SRE",
    seniority: "senior",
    resumeContext: "Ten years of on-call",
    jobDescription: "Run the platform",
    extraRequirements: "Be brief",
    hotwords: ["Kubernetes"],
  };
  const cleared = withoutUserFields({ ...others, ...userFields });
  expect(cleared).toEqual({ ...others, targetRole: "", seniority: "", resumeContext: "", jobDescription: "", extraRequirements: "", hotwords: [] });
});
