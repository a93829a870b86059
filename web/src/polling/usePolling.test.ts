import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePolling, type IsCurrent, type PollingOptions, type PollRun } from "./usePolling";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

function setVisibility(state: DocumentVisibilityState) {
  vi.spyOn(document, "visibilityState", "get").mockReturnValue(state);
}

interface Props {
  run: PollRun<number>;
  intervalMs: number | undefined;
  options?: PollingOptions;
}

function poll(initial: Partial<Props> = {}) {
  const runs: IsCurrent[] = [];
  const run = vi.fn(async (isCurrent: IsCurrent) => {
    runs.push(isCurrent);
    return runs.length;
  });
  const hook = renderHook((props: Props) => usePolling(props.run, props.intervalMs, props.options), {
    initialProps: { run, intervalMs: 1_000, ...initial },
  });
  return { ...hook, run, runs };
}

describe("usePolling triggers", () => {
  it("runs on the next turn with `immediate`, then once per interval", async () => {
    const { run } = poll({ options: { immediate: true } });
    expect(run).toHaveBeenCalledTimes(0);
    act(() => vi.advanceTimersByTime(0));
    expect(run).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(999));
    expect(run).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(1));
    expect(run).toHaveBeenCalledTimes(2);
    act(() => vi.advanceTimersByTime(2_000));
    expect(run).toHaveBeenCalledTimes(4);
  });

  // [visibility, focusOnlyWhenVisible, runs on focus, runs on "visibilitychange"]
  it.each<[DocumentVisibilityState, boolean, number, number]>([
    ["visible", false, 1, 1],
    ["hidden", false, 1, 0],
    ["visible", true, 1, 1],
    ["hidden", true, 0, 0],
  ])("document %s, focus only when visible %s: focus %d, visibility %d", (state, focusOnlyWhenVisible, onFocus, onChange) => {
    const { run } = poll({ options: { focusOnlyWhenVisible } });
    setVisibility(state);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(run).toHaveBeenCalledTimes(onFocus);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(run).toHaveBeenCalledTimes(onFocus + onChange);
  });

  it("has no triggers without an interval, and none after unmount; refresh still runs", async () => {
    const { result, run, rerender, unmount } = poll({ intervalMs: undefined, options: { immediate: true } });
    act(() => {
      vi.advanceTimersByTime(10_000);
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(run).toHaveBeenCalledTimes(0);
    await expect(result.current()).resolves.toBe(1);

    rerender({ run, intervalMs: 1_000, options: { immediate: true } });
    unmount();
    act(() => {
      vi.advanceTimersByTime(10_000);
      window.dispatchEvent(new Event("focus"));
    });
    expect(run).toHaveBeenCalledTimes(1);
  });

  it("tells the caller about every trigger before its run, never about direct calls", async () => {
    const order: string[] = [];
    const run = vi.fn(async () => {
      order.push("run");
      return 0;
    });
    const { result } = poll({ run, options: { onTrigger: () => order.push("trigger") } });
    act(() => vi.advanceTimersByTime(1_000));
    await act(async () => {
      await result.current();
    });
    expect(order).toEqual(["trigger", "run", "run"]);
  });
});

describe("usePolling generations", () => {
  it("keeps only the newest run current", async () => {
    const { result, runs } = poll({ intervalMs: undefined });
    void result.current();
    void result.current();
    expect(runs.map((isCurrent) => isCurrent())).toEqual([false, true]);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(runs.map((isCurrent) => isCurrent())).toEqual([false, true]);
  });

  it("ends every run in flight when the run changes, but not when only the interval does", async () => {
    const { result, runs, rerender, run } = poll();
    void result.current();
    rerender({ run, intervalMs: 5_000 });
    expect(runs[0]()).toBe(true);
    // The interval restarted with the new length.
    act(() => vi.advanceTimersByTime(4_999));
    expect(run).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(1));
    expect(run).toHaveBeenCalledTimes(2);

    const next = vi.fn(async () => 0);
    rerender({ run: next, intervalMs: 5_000 });
    expect(runs.map((isCurrent) => isCurrent())).toEqual([false, false]);
    act(() => vi.advanceTimersByTime(5_000));
    expect([run.mock.calls.length, next.mock.calls.length]).toEqual([2, 1]);
  });
});
