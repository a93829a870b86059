import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { CANCELLED, DONE, SKIPPED, failed, type ActionOutcome } from "../interview/actionOutcome";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { CAPTURE_PREFERENCES_KEY } from "../prefs/preferences";
import { CAPTURE_HIDE_DELAY_MS, useScreenshotSolver, type ScreenshotSolver } from "./useScreenshotSolver";

// Hooks render under strict mode (web/src/testing/setup.ts). The solve requests themselves are
// tested in Chromium against the fake service (tests/web/page-screenshot.test.mjs); here the
// request is a stand-in that the test answers.

const solveReplies = vi.hoisted(() => [] as { resolve: (reply: unknown) => void; reject: (reason: unknown) => void; signal: AbortSignal }[]);
vi.mock("./screenshotApi", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  postScreenshotSolve: (_token: string, _body: string, signal: AbortSignal) =>
    new Promise((resolve, reject) => {
      solveReplies.push({ resolve, reject, signal });
      signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    }),
}));

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const DISPLAYS = [
  { id: 11, name: "HDMI-1", width: 1920, height: 1080, primary: false },
  { id: 22, name: "Built-in Display", width: 2560, height: 1600, primary: true },
];

let fake: FakeHost;
let captureAnswers: Array<(value: unknown) => void>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  localStorage.clear();
  setUiLanguage("zh");
  captureAnswers = [];
  solveReplies.length = 0;
  fake = installFakeHost({
    handlers: {
      list_screenshot_displays: () => DISPLAYS,
      capture_screenshot: () => new Promise((resolve) => captureAnswers.push(resolve)),
    },
  });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 8; i += 1) await Promise.resolve();
  });
}

function mount(token = "tok") {
  const onSolved = vi.fn();
  const view = renderHook(({ accessToken }) => useScreenshotSolver(accessToken, "en", onSolved), {
    initialProps: { accessToken: token },
  });
  return { ...view, solver: () => view.result.current as ScreenshotSolver };
}

const names = () => fake.calls.map((call) => call.name).filter((name) => !name.startsWith("plugin:event|"));

/** Starts a capture and answers it once the window is hidden and the pause is over. */
async function captureWith(solver: () => ScreenshotSolver, answer: unknown, options?: { fullScreen?: boolean }) {
  let done!: Promise<ActionOutcome>;
  act(() => {
    done = solver().capture(options);
  });
  await settle();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(CAPTURE_HIDE_DELAY_MS);
  });
  captureAnswers.shift()?.(answer);
  let outcome: ActionOutcome | undefined;
  await act(async () => {
    outcome = await done;
  });
  return outcome;
}

describe("capture", () => {
  it("hides, waits, captures with the region flag of the mode, then shows and focuses", async () => {
    const cases: [stored: "full" | "region", fullScreen: boolean | undefined, region: boolean][] = [
      ["full", undefined, false],
      ["region", undefined, true],
      ["region", true, false], // the phone's capture takes the whole display
      ["full", true, false],
    ];
    for (const [captureMode, fullScreen, region] of cases) {
      localStorage.setItem(CAPTURE_PREFERENCES_KEY, JSON.stringify({ captureMode }));
      fake.calls.length = 0;
      const { solver, unmount } = mount();
      await settle();
      expect(solver().displayId).toBe(22);
      fake.calls.length = 0;
      let done!: Promise<ActionOutcome>;
      act(() => {
        done = solver().capture(fullScreen === undefined ? undefined : { fullScreen });
      });
      await settle();
      expect(solver().busy).toBe("正在截图…");
      expect(names()).toEqual(["plugin:window|hide"]);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(CAPTURE_HIDE_DELAY_MS - 1);
      });
      expect(names()).toEqual(["plugin:window|hide"]);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(fake.callsOf("capture_screenshot").map((call) => call.args)).toEqual([{ displayId: 22, region }]);
      captureAnswers.shift()!(PNG);
      await act(async () => {
        await done;
      });
      expect(names()).toEqual(["plugin:window|hide", "capture_screenshot", "plugin:window|show", "plugin:window|set_focus"]);
      expect([solver().images.length, solver().busy, solver().error]).toEqual([1, "", ""]);
      unmount();
    }
  });

  it("a cancelled selection adds nothing and says nothing; a failure shows its text; both show the window again", async () => {
    const { solver } = mount();
    await settle();
    expect(await captureWith(solver, null)).toEqual(CANCELLED);
    expect([solver().images.length, solver().error]).toEqual([0, ""]);
    fake.handle("capture_screenshot", () => Promise.reject("显示屏已断开，请重新选择。"));
    fake.calls.length = 0;
    const seen: ActionOutcome[] = [];
    act(() => void solver().capture().then((outcome) => seen.push(outcome)));
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CAPTURE_HIDE_DELAY_MS);
    });
    await settle();
    expect(solver().error).toBe("显示屏已断开，请重新选择。");
    expect(seen).toEqual([failed("显示屏已断开，请重新选择。")]);
    expect(names().slice(-2)).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
    expect(solver().busy).toBe("");
  });

  it("refuses what is not an image data URL of the host's size", async () => {
    const { solver } = mount();
    await settle();
    for (const answer of [
      "data:,",
      "data:image/gif;base64,R0lGODlh",
      "data:image/png;base64,<script>",
      `data:image/jpeg;base64,${"A".repeat(2_666_669)}`,
      42,
    ]) {
      expect(await captureWith(solver, answer)).toEqual(failed("截图数据无效，请重试。"));
      expect([solver().images.length, solver().error]).toEqual([0, "截图数据无效，请重试。"]);
    }
    await captureWith(solver, `data:image/jpeg;base64,${"A".repeat(2_666_668)}`);
    expect(solver().images.length).toBe(1);
  });

  it("runs once at a time, and crop, remove and clear wait for it", async () => {
    const { solver } = mount();
    await settle();
    expect(await captureWith(solver, PNG)).toEqual(DONE);
    act(() => void solver().capture());
    let second: ActionOutcome | undefined;
    await act(async () => {
      second = await solver().capture();
    });
    expect(second).toEqual(SKIPPED);
    await settle();
    expect(fake.callsOf("plugin:window|hide")).toHaveLength(2);
    act(() => {
      solver().crop("data:image/png;base64,AAAA");
      solver().remove(0);
      solver().clear();
    });
    expect(solver().images.map((image) => image.data)).toEqual([PNG]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CAPTURE_HIDE_DELAY_MS);
    });
    captureAnswers.shift()!(null);
    await settle();
    expect(fake.callsOf("capture_screenshot")).toHaveLength(2);
    const id = solver().images[0].id;
    act(() => solver().crop("data:image/png;base64,AAAA"));
    expect(solver().images).toEqual([{ id, data: "data:image/png;base64,AAAA" }]);
  });

  it("without a display says so and captures nothing", async () => {
    fake.handle("list_screenshot_displays", () => []);
    const { solver } = mount();
    await settle();
    let outcome: ActionOutcome | undefined;
    await act(async () => {
      outcome = await solver().capture();
    });
    expect(outcome).toEqual(failed("没有可用显示屏，请重新打开应用。"));
    expect(solver().error).toBe("没有可用显示屏，请重新打开应用。");
    expect(fake.callsOf("plugin:window|hide")).toHaveLength(0);
  });
});

describe("solve", () => {
  it("ends done with the answer, with the text shown on a failure, skipped while busy, and cut short by a sign-out", async () => {
    const { solver, rerender } = mount();
    await settle();
    let outcome: ActionOutcome | undefined;
    await act(async () => {
      outcome = await solver().solve();
    });
    expect(outcome).toEqual(SKIPPED); // nothing queued
    await captureWith(solver, PNG);

    const solving = (): ActionOutcome[] => {
      const seen: ActionOutcome[] = [];
      act(() => void solver().solve().then((result) => seen.push(result)));
      return seen;
    };
    const first = solving();
    await act(async () => {
      expect(await solver().solve()).toEqual(SKIPPED);
    });
    await act(async () => solveReplies[0].resolve({ answer: "## Two pointers", sessionId: "s-1" }));
    expect([first, solver().answer]).toEqual([[DONE], "## Two pointers"]);

    const second = solving();
    await act(async () => solveReplies[1].reject(new Error("无法识别题目，请重新截取清晰图片。")));
    expect([second, solver().error]).toEqual([[failed("无法识别题目，请重新截取清晰图片。")], "无法识别题目，请重新截取清晰图片。"]);

    const third = solving();
    rerender({ accessToken: "" });
    await settle();
    expect([third, solveReplies[2].signal.aborted]).toEqual([[CANCELLED], true]);
  });
});

describe("displays and preferences", () => {
  it("lists the displays at start, on focus and for a new token; none while signed out", async () => {
    localStorage.setItem(CAPTURE_PREFERENCES_KEY, JSON.stringify({ displayId: 11, programmingLanguage: "Kotlin" }));
    const { solver, rerender } = mount("");
    await settle();
    expect(fake.callsOf("list_screenshot_displays")).toHaveLength(0);
    rerender({ accessToken: "tok" });
    await settle();
    expect([solver().displays.map((display) => display.name), solver().displayId]).toEqual([["HDMI-1", "内建显示器"], 11]);
    // The stored display is unplugged: the next focus moves to the primary one.
    fake.handle("list_screenshot_displays", () => DISPLAYS.slice(1));
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(solver().displayId).toBe(22);
    const before = fake.callsOf("list_screenshot_displays").length;
    rerender({ accessToken: "renewed" });
    await settle();
    expect(fake.callsOf("list_screenshot_displays").length).toBe(before + 1);
    fake.handle("list_screenshot_displays", () => Promise.reject("no screens"));
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect([solver().error, solver().displays.length]).toEqual(["no screens", 1]);
    expect(JSON.parse(localStorage.getItem(CAPTURE_PREFERENCES_KEY)!)).toEqual({
      programmingLanguage: "Kotlin",
      modelChoice: "auto",
      mode: "general",
      captureMode: "full",
      displayId: 22,
    });
  });

  it("signing out drops the queue, the request text and a capture still under way, and keeps the preferences", async () => {
    const { solver, rerender } = mount();
    await settle();
    await captureWith(solver, PNG);
    act(() => {
      solver().setQuestion("only part two");
      solver().setMode("acm");
    });
    act(() => void solver().capture());
    await settle();
    rerender({ accessToken: "" });
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CAPTURE_HIDE_DELAY_MS);
    });
    captureAnswers.shift()!(PNG);
    await settle();
    expect([solver().images, solver().question, solver().answer, solver().mode, solver().busy]).toEqual([[], "", "", "acm", ""]);
  });
});
