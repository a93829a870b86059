import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { DesktopApp } from "./DesktopApp";
import { isRegionCaptureWindow } from "./regionWindow";

let fake: FakeHost | null = null;
afterEach(() => {
  cleanup();
  fake?.uninstall();
  fake = null;
});

describe("loading overlay", () => {
  it("drags the window on a primary-button press of the toolbar only", async () => {
    fake = installFakeHost();
    const { container } = render(<DesktopApp />);
    const toolbar = container.querySelector(".floating-shell > header.float-toolbar")!;
    expect(toolbar.querySelector(".float-loading")?.textContent).toMatch(/正在连接账户…|Connecting your account…/);
    fireEvent.pointerDown(toolbar, { button: 2 });
    fireEvent.pointerDown(toolbar, { button: 0 });
    await Promise.resolve();
    expect(fake.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("renders outside the shell without calling anything", () => {
    const { container } = render(<DesktopApp />);
    fireEvent.pointerDown(container.querySelector(".float-toolbar")!, { button: 0 });
    expect(container.querySelector(".float-loading")).not.toBeNull();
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
