import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import type { BudgetSnapshot } from "./budgetView";
import { BudgetNotice } from "./BudgetNotice";
import { BudgetPanel } from "./BudgetPanel";
import { TEST_PRICING as PRICING } from "./testPricing";
import { ACCOUNT_POLL_MS, useAccount } from "./useAccount";
import { useModelOptions } from "./useModelOptions";
import {
  BUDGET_TICK_IDLE_MS,
  BUDGET_TICK_RECORDING_MS,
  useInterviewBudget,
  type InterviewBudget,
  type InterviewBudgetInputs,
} from "./useInterviewBudget";

// Every hook here renders under strict mode (see web/src/testing/setup.ts): effects run
// twice at mount, as in the page's development build.


function envelope(data: unknown, code = 0) {
  return new Response(JSON.stringify({ code, message: code ? "失败了" : "", data }), { status: 200 });
}

/** Lets pending promise callbacks and the effects they schedule run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

interface PendingRequest {
  token: string;
  signal: AbortSignal | undefined;
  answer: (response: Response) => void;
}

/** A browser fetch whose answers the test gives, request by request. */
function heldFetch() {
  const requests: PendingRequest[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise<Response>((resolve) => {
          const token = new Headers(init.headers).get("authorization")?.replace("Bearer ", "") ?? "";
          requests.push({ token, signal: init.signal ?? undefined, answer: resolve });
        }),
    ),
  );
  return requests;
}

function setVisibility(state: DocumentVisibilityState) {
  vi.spyOn(document, "visibilityState", "get").mockReturnValue(state);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  vi.setSystemTime(1_700_000_000_000);
  setUiLanguage("zh");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("useAccount", () => {
  it("polls on the next turn, every 30 s, on focus and on turning visible, and stops without a token", async () => {
    const fetchMock = vi.fn(async () => envelope({ name: "A", email: "a@x", remainingCredits: 500 }));
    vi.stubGlobal("fetch", fetchMock);
    const { result, rerender } = renderHook(({ token }) => useAccount(token), { initialProps: { token: "t1" } });
    expect(fetchMock).toHaveBeenCalledTimes(0);
    await act(async () => vi.advanceTimersByTime(0));
    await settle();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(result.current.account?.remainingCredits).toBe(500);
    expect(ACCOUNT_POLL_MS).toBe(30_000);
    await act(async () => vi.advanceTimersByTime(29_999));
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(fetchMock).toHaveBeenCalledTimes(2);
    act(() => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(fetchMock).toHaveBeenCalledTimes(4);
    setVisibility("hidden");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(fetchMock).toHaveBeenCalledTimes(4);
    rerender({ token: "" });
    expect(result.current.account).toBeUndefined();
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(fetchMock).toHaveBeenCalledTimes(4);
  });

  it("reads as none after a token change until the new token's own answer; stale answers are dropped", async () => {
    const requests = heldFetch();
    const { result, rerender } = renderHook(({ token }) => useAccount(token), { initialProps: { token: "old" } });
    await act(async () => vi.advanceTimersByTime(0));
    requests[0].answer(envelope({ name: "O", email: "", remainingCredits: 1 }));
    await settle();
    expect(result.current.account?.name).toBe("O");

    // A refresh for the old token is still out when the token changes.
    let lateAnswer: unknown = "unset";
    void result.current.refresh().then((account) => (lateAnswer = account));
    rerender({ token: "new" });
    expect(result.current.account).toBeUndefined();
    await act(async () => vi.advanceTimersByTime(0));
    const [late, fresh] = [requests[1], requests[2]];
    expect([late.token, fresh.token]).toEqual(["old", "new"]);
    late.answer(envelope({ name: "O2", email: "", remainingCredits: 2 }));
    await settle();
    expect(result.current.account).toBeUndefined();
    expect(lateAnswer).toMatchObject({ name: "O2" });
    fresh.answer(envelope({ name: "N", email: "", remainingCredits: 7 }));
    await settle();
    expect(result.current.account?.name).toBe("N");
  });

  it("keeps the failure text, falling back to its own", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => envelope(null, 5)));
    const { result } = renderHook(() => useAccount("t"));
    let answer: unknown = "unset";
    await act(async () => {
      answer = await result.current.refresh();
    });
    expect(answer).toBeUndefined();
    expect(result.current.error).toBe("失败了");
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => {
        throw new Error("");
      }),
    );
    await act(async () => {
      await result.current.refresh();
    });
    expect(result.current.error).toBe("无法更新账户信息");
  });
});

const models = (value: string) => ({ voice: [{ value, label: `vendor/${value}`, credits: 1 }], screenshot: [] });

describe("useModelOptions", () => {
  it("shortens labels, empties the lists on a new token and reports failures", async () => {
    const fetchMock = vi.fn(async () =>
      envelope({ voice: [{ value: "openai/gpt-5.6-terra", label: "openai/gpt-5.6-terra", credits: 9 }], screenshot: [] }),
    );
    vi.stubGlobal("fetch", fetchMock);
    const { result, rerender } = renderHook(({ token }) => useModelOptions(token), { initialProps: { token: "t" } });
    await settle();
    expect(result.current.voice).toEqual([{ value: "openai/gpt-5.6-terra", label: "gpt-5.6-terra", credits: 9 }]);
    expect(result.current.loading).toBe(false);
    fetchMock.mockImplementation(async () => new Response("", { status: 500 }));
    rerender({ token: "t2" });
    expect(result.current.voice).toEqual([]);
    await settle();
    expect(result.current.error).toBe("服务暂时不可用 (500)");
    rerender({ token: "" });
    expect([result.current.loading, result.current.error]).toEqual([false, ""]);
  });

  it("never lets a slow earlier load overwrite a newer refresh", async () => {
    const requests = heldFetch();
    const { result } = renderHook(() => useModelOptions("t"));
    const first = requests.at(-1)!;
    act(() => {
      void result.current.refresh();
    });
    const second = requests.at(-1)!;
    expect(second).not.toBe(first);
    second.answer(envelope(models("new")));
    await settle();
    expect(result.current.voice.map((option) => option.value)).toEqual(["new"]);
    first.answer(envelope(models("old")));
    await settle();
    expect(result.current.voice.map((option) => option.value)).toEqual(["new"]);

    // Nor does an older failure: the newest load alone ends the loading state and sets errors.
    act(() => {
      void result.current.refresh();
    });
    const third = requests.at(-1)!;
    act(() => {
      void result.current.refresh();
    });
    const fourth = requests.at(-1)!;
    third.answer(new Response("", { status: 500 }));
    await settle();
    expect([result.current.loading, result.current.error]).toEqual([true, ""]);
    fourth.answer(envelope(models("newest")));
    await settle();
    expect([result.current.loading, result.current.voice[0].value]).toEqual([false, "newest"]);
  });

  it("drops the old token's answers, even from a request that ignores its abort", async () => {
    const requests = heldFetch();
    const { result, rerender } = renderHook(({ token }) => useModelOptions(token), { initialProps: { token: "t1" } });
    const mounted = requests.at(-1)!;
    act(() => {
      void result.current.refresh();
    });
    const refreshed = requests.at(-1)!;
    rerender({ token: "t2" });
    expect(mounted.signal?.aborted).toBe(true);
    requests.at(-1)!.answer(envelope(models("t2")));
    mounted.answer(envelope(models("t1")));
    await settle();
    expect(result.current.voice.map((option) => option.value)).toEqual(["t2"]);

    // Signed out while a refresh without a signal is out: its answer never lands.
    act(() => {
      void result.current.refresh();
    });
    const lastRefresh = requests.at(-1)!;
    rerender({ token: "" });
    lastRefresh.answer(envelope(models("t2-late")));
    refreshed.answer(new Response("", { status: 500 }));
    await settle();
    expect([result.current.voice, result.current.error, result.current.loading]).toEqual([[], "", false]);
  });
});

/** A budget loader whose loads the test answers one by one. */
function heldLoader() {
  const loads: Array<{ resolve: (snapshot: BudgetSnapshot) => void; reject: (error: Error) => void }> = [];
  const load = vi.fn(
    () =>
      new Promise<BudgetSnapshot>((resolve, reject) => {
        loads.push({ resolve, reject });
      }),
  );
  return { load, loads };
}

function budgetHook(load: InterviewBudgetInputs["load"], initial: Partial<InterviewBudgetInputs> = {}) {
  const props: InterviewBudgetInputs = { identity: "tok", active: false, load, voice: "auto", screenshot: "auto", ...initial };
  const hook = renderHook((inputs: InterviewBudgetInputs) => useInterviewBudget(inputs), { initialProps: props });
  return {
    ...hook,
    update: (changes: Partial<InterviewBudgetInputs>) => {
      Object.assign(props, changes);
      hook.rerender({ ...props });
    },
  };
}

/** A loader that answers at once with the next snapshot, keeping the last one. */
function answeringLoader(...snapshots: Array<BudgetSnapshot | Error>) {
  return vi.fn(async () => {
    const next = snapshots.length > 1 ? snapshots.shift()! : snapshots[0];
    if (next instanceof Error || next === undefined) throw next ?? new Error("Balance unavailable");
    return next;
  });
}

const SNAPSHOT: BudgetSnapshot = { balance: 150, tariffs: PRICING };

describe("useInterviewBudget", () => {
  it("loads at once and derives its figures from the plan the user sets", async () => {
    const load = answeringLoader(SNAPSHOT);
    const { result } = budgetHook(load);
    await settle();
    expect(load).toHaveBeenCalled();
    expect(result.current.estimate).toEqual({ low: 250, high: 300, recommended: 400, audio: 120 });
    expect(result.current.status).toEqual({ runway: 26, level: "warning" });
    expect([result.current.reliable, result.current.canStart, result.current.lowBalance, result.current.warning]).toEqual([
      true,
      true,
      true,
      true,
    ]);
    act(() => {
      result.current.setMinutes(45);
      result.current.setScreenshots(5);
    });
    expect(result.current.estimate).toEqual({ low: 245, high: 285, recommended: 400, audio: 90 });
    expect(result.current.status?.runway).toBe(15);
  });

  it.each([
    [false, BUDGET_TICK_IDLE_MS, 60_000],
    [true, BUDGET_TICK_RECORDING_MS, 20_000],
  ])("recording %s: ticks every %d ms", async (active, tick, expected) => {
    expect(tick).toBe(expected);
    const load = answeringLoader({ balance: 500, tariffs: PRICING });
    budgetHook(load, { active });
    await settle();
    const atStart = load.mock.calls.length;
    await act(async () => vi.advanceTimersByTime(expected - 1));
    expect(load).toHaveBeenCalledTimes(atStart);
    await act(async () => vi.advanceTimersByTime(1));
    expect(load).toHaveBeenCalledTimes(atStart + 1);
  });

  it("restarts the interval when recording starts and ticks on focus only while visible", async () => {
    const load = answeringLoader({ balance: 500, tariffs: PRICING });
    const { update } = budgetHook(load);
    await settle();
    await act(async () => vi.advanceTimersByTime(10_000));
    update({ active: true });
    const before = load.mock.calls.length;
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_RECORDING_MS));
    expect(load).toHaveBeenCalledTimes(before + 1);
    setVisibility("hidden");
    act(() => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(load).toHaveBeenCalledTimes(before + 1);
    setVisibility("visible");
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(load).toHaveBeenCalledTimes(before + 2);
  });

  it("reads as unreliable from the tick that finds the last good load more than 75 s old", async () => {
    const load = answeringLoader({ balance: 500, tariffs: PRICING });
    const { result } = budgetHook(load);
    await settle();
    expect(result.current.reliable).toBe(true);
    // From now on every load hangs, as on a stalled network.
    load.mockImplementation(() => new Promise<BudgetSnapshot>(() => {}));
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_IDLE_MS));
    expect(result.current.reliable).toBe(true);
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_IDLE_MS));
    expect([result.current.reliable, result.current.status, result.current.canStart]).toEqual([false, undefined, false]);
  });

  it("keeps a newer load's snapshot over a slower older one", async () => {
    const { load, loads } = heldLoader();
    const { result } = budgetHook(load);
    for (const pending of loads) pending.resolve({ balance: 500, tariffs: PRICING });
    await settle();
    act(() => {
      void result.current.refresh();
    });
    act(() => {
      void result.current.refresh();
    });
    const [older, newer] = loads.slice(-2);
    newer.resolve({ balance: 300, tariffs: PRICING });
    await settle();
    older.resolve({ balance: 100, tariffs: PRICING });
    await settle();
    expect([result.current.snapshot?.balance, result.current.loading]).toEqual([300, false]);
    // An older failure neither marks the figures failed.
    act(() => {
      void result.current.refresh();
    });
    act(() => {
      void result.current.refresh();
    });
    const [failing, fine] = loads.slice(-2);
    failing.reject(new Error("Balance unavailable"));
    fine.resolve({ balance: 250, tariffs: PRICING });
    await settle();
    expect([result.current.snapshot?.balance, result.current.reliable]).toEqual([250, true]);
  });

  it("drops the snapshot when the answer model changes and ignores the load for the old one", async () => {
    const { load, loads } = heldLoader();
    const { result, update } = budgetHook(load, { active: true });
    for (const pending of loads) pending.resolve({ balance: 500, tariffs: PRICING });
    await settle();
    expect(result.current.warning).toBe(false);
    act(() => {
      void result.current.refresh();
    });
    const forOldModel = loads.at(-1)!;
    update({ voice: "default" });
    // While recording the notice shows until the reload answers.
    expect([result.current.snapshot, result.current.warning]).toEqual([undefined, true]);
    forOldModel.resolve({ balance: 400, tariffs: PRICING });
    await settle();
    expect(result.current.snapshot).toBeUndefined();
    loads.at(-1)!.resolve({ balance: 500, tariffs: PRICING });
    await settle();
    expect([result.current.rates?.answer, result.current.warning]).toEqual([8, false]);
  });

  it("stores nothing from a load that was out when the user signed out", async () => {
    const { load, loads } = heldLoader();
    const { result, update } = budgetHook(load);
    update({ identity: "" });
    for (const pending of loads) pending.resolve({ balance: 500, tariffs: PRICING });
    await settle();
    expect([result.current.snapshot, result.current.loading, result.current.warning]).toEqual([undefined, false, false]);
  });

  it("counts spend while recording, ignores top-ups, and uses it after a minute", async () => {
    const load = answeringLoader({ balance: 190, tariffs: PRICING });
    const { result, update } = budgetHook(load, { observedBalance: 190 });
    await settle();
    update({ active: true });
    // Twenty seconds later 20 credits are gone; then a top-up; then 20 more.
    load.mockImplementationOnce(async () => ({ balance: 170, tariffs: PRICING }));
    load.mockImplementationOnce(async () => ({ balance: 370, tariffs: PRICING }));
    load.mockImplementation(async () => ({ balance: 350, tariffs: PRICING }));
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_RECORDING_MS));
    await settle();
    expect(result.current.status?.runway).toBe(Math.floor((170 - 30) / 4.5));
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_RECORDING_MS));
    await settle();
    await act(async () => vi.advanceTimersByTime(BUDGET_TICK_RECORDING_MS));
    await settle();
    // 40 credits over one minute: 40 per minute outruns the 4.5 the rates give.
    expect(result.current.status?.runway).toBe(Math.floor((350 - 30) / 40));
  });

  it("reloads when the account poll shows another balance", async () => {
    const load = answeringLoader({ balance: 300, tariffs: PRICING });
    const { update } = budgetHook(load, { observedBalance: 300 });
    await settle();
    const loaded = load.mock.calls.length;
    update({ observedBalance: 300 });
    await settle();
    expect(load).toHaveBeenCalledTimes(loaded);
    update({ observedBalance: 250 });
    await settle();
    expect(load).toHaveBeenCalledTimes(loaded + 1);
    update({ observedBalance: undefined });
    await settle();
    expect(load).toHaveBeenCalledTimes(loaded + 1);
  });

  it("fails the load for a negative balance or missing prices", async () => {
    const load = answeringLoader({ balance: -1, tariffs: PRICING });
    const { result } = budgetHook(load);
    await settle();
    expect([result.current.reliable, result.current.loading, result.current.snapshot]).toEqual([false, false, undefined]);
    load.mockImplementation(async () => ({ balance: 100, tariffs: { ...PRICING, models: { voice: [], screenshot: [] } } }));
    await act(async () => result.current.refresh());
    expect(result.current.snapshot).toBeUndefined();
  });
});

function fakeBudget(overrides: Partial<InterviewBudget>): InterviewBudget {
  return {
    minutes: 60,
    setMinutes: vi.fn(),
    screenshots: 0,
    setScreenshots: vi.fn(),
    snapshot: { balance: 150, tariffs: PRICING },
    rates: { audio: 2, answer: 5, review: 30, screenshot: 10 },
    estimate: { low: 250, high: 300, recommended: 400, audio: 120 },
    status: { runway: 26, level: "warning" },
    loading: false,
    reliable: true,
    refresh: vi.fn(async () => {}),
    canStart: true,
    lowBalance: true,
    warning: true,
    ...overrides,
  };
}

describe("budget views", () => {
  it("panel shows the figures in Chinese and starts anyway when low", () => {
    const onStart = vi.fn();
    const budget = fakeBudget({});
    render(<BudgetPanel budget={budget} locale="zh" onBuy={vi.fn()} onStart={onStart} active={false} />);
    expect(screen.getByText("预计消耗 250–300")).toBeTruthy();
    expect(screen.getByText("建议至少再补充 50 积分。")).toBeTruthy();
    expect(screen.getByText(/双路录音 2 积分\/分钟；回答 5 积分\/次/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("预计时长"), { target: { value: "90" } });
    expect(budget.setMinutes).toHaveBeenCalledWith(90);
    fireEvent.click(screen.getByText("仍然开始（可能中断）"));
    expect(onStart).toHaveBeenCalledTimes(1);
  });

  it("panel in English: unreliable figures, checking state, no start while recording", () => {
    render(
      <BudgetPanel
        budget={fakeBudget({ reliable: false, loading: true, lowBalance: false, canStart: false })}
        locale="en"
        onBuy={vi.fn()}
        onStart={vi.fn()}
        active
      />,
    );
    expect(screen.getByText("Current balance or pricing is not confirmed. Refresh before starting.")).toBeTruthy();
    expect((screen.getByText("Checking…") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("Start interview") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("60 min")).toBeTruthy();
  });

  it.each([
    ["zh", { status: { runway: 6, level: "critical" as const } }, "alert", "积分即将用完，请立即充值", "剩余 150 积分，按当前模型估算还能使用约 6 分钟。"],
    ["en", {}, "status", "Fewer than 200 credits — consider topping up", "150 credits left, approximately 26 min at current rates."],
    ["en", { reliable: false, status: undefined }, "status", "Balance check unavailable", "Refresh to confirm your balance. Recording continues."],
  ])("notice %s %j", (locale, overrides, role, title, line) => {
    const onDetails = vi.fn();
    render(<BudgetNotice budget={fakeBudget(overrides)} locale={locale} onBuy={vi.fn()} onDetails={onDetails} />);
    const notice = screen.getByRole(role);
    expect(notice.getAttribute("data-mouse-interactive")).toBe("true");
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    fireEvent.click(screen.getByText(locale === "zh" ? "查看预估" : "View estimate"));
    expect(onDetails).toHaveBeenCalledTimes(1);
  });
});
