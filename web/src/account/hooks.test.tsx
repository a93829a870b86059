import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import type { CreditPricing } from "./credits";
import { BudgetNotice } from "./BudgetNotice";
import { BudgetPanel } from "./BudgetPanel";
import { useAccount } from "./useAccount";
import { useModelOptions } from "./useModelOptions";
import { useInterviewBudget, type BudgetSnapshot, type InterviewBudget, type InterviewBudgetInputs } from "./useInterviewBudget";

const PRICING: CreditPricing = {
  audio: 2,
  review: 30,
  models: {
    voice: [
      { value: "auto", credits: 5 },
      { value: "default", credits: 8 },
    ],
    screenshot: [{ value: "auto", credits: 10 }],
  },
};

function envelope(data: unknown, code = 0) {
  return new Response(JSON.stringify({ code, message: code ? "失败了" : "", data }), { status: 200 });
}

/** Lets pending promise callbacks and the effects they schedule run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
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
  it("polls at once, every 30 s, on focus and on visibility, and stops without a token", async () => {
    const fetchMock = vi.fn(async () => envelope({ name: "A", email: "a@x", remainingCredits: 500 }));
    vi.stubGlobal("fetch", fetchMock);
    const { result, rerender } = renderHook(({ token }) => useAccount(token), { initialProps: { token: "t1" } });
    expect(fetchMock).toHaveBeenCalledTimes(0);
    await act(async () => vi.advanceTimersByTime(0));
    await settle();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(result.current.account?.remainingCredits).toBe(500);
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(fetchMock).toHaveBeenCalledTimes(2);
    act(() => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(fetchMock).toHaveBeenCalledTimes(4);
    rerender({ token: "" });
    expect(result.current.account).toBeUndefined();
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(fetchMock).toHaveBeenCalledTimes(4);
  });

  it("shows nothing for a new token until its own answer, and drops stale answers", async () => {
    const pending: Array<(value: Response) => void> = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(() => new Promise<Response>((resolve) => pending.push(resolve))),
    );
    const { result, rerender } = renderHook(({ token }) => useAccount(token), { initialProps: { token: "old" } });
    await act(async () => vi.advanceTimersByTime(0));
    rerender({ token: "new" });
    await act(async () => vi.advanceTimersByTime(0));
    pending[1](envelope({ name: "N", email: "", remainingCredits: 7 }));
    await settle();
    pending[0](envelope({ name: "O", email: "", remainingCredits: 1 }));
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
  });
});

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
});

function budgetHarness(initial: Partial<InterviewBudgetInputs>, first?: BudgetSnapshot) {
  const snapshots: Array<BudgetSnapshot | Error> = first ? [first] : [];
  const load = vi.fn(async () => {
    const next = snapshots.length > 1 ? snapshots.shift()! : snapshots[0];
    if (next instanceof Error || next === undefined) throw next ?? new Error("Balance unavailable");
    return next;
  });
  const hook = renderHook((inputs: InterviewBudgetInputs) => useInterviewBudget(inputs), {
    initialProps: { identity: "tok", active: false, load, voice: "auto", screenshot: "auto", ...initial },
  });
  return { ...hook, load, snapshots };
}

describe("useInterviewBudget", () => {
  it("derives the estimate, start permission and warning from a fresh snapshot", async () => {
    const { result, snapshots } = budgetHarness({});
    snapshots.push({ balance: 150, tariffs: PRICING });
    await act(async () => result.current.refresh());
    const budget = result.current;
    expect(budget.estimate).toEqual({ low: 250, high: 300, recommended: 400, audio: 120 });
    expect(budget.status).toEqual({ runway: 26, level: "warning" });
    expect([budget.reliable, budget.canStart, budget.lowBalance, budget.warning]).toEqual([true, true, true, true]);
  });

  it.each([
    [1, false, "critical"],
    [200, true, "ok"],
  ])("balance %d: canStart %s, level %s", async (balance, canStart, level) => {
    const { result, snapshots } = budgetHarness({});
    snapshots.push({ balance, tariffs: PRICING });
    await act(async () => result.current.refresh());
    expect([result.current.canStart, result.current.status?.level]).toEqual([canStart, level]);
  });

  it("reads as unreliable once the last good load is more than 75 s old", async () => {
    const { result, snapshots, load } = budgetHarness({}, { balance: 500, tariffs: PRICING });
    await settle();
    expect(result.current.reliable).toBe(true);
    // From now on every load hangs, as on a stalled network.
    load.mockImplementation(() => new Promise<BudgetSnapshot>(() => {}));
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(result.current.reliable).toBe(true);
    await act(async () => vi.advanceTimersByTime(60_000));
    expect([result.current.reliable, result.current.status, result.current.canStart]).toEqual([false, undefined, false]);
  });

  it("drops the snapshot and reloads when the answer model changes; warns while recording", async () => {
    const { result, snapshots, rerender, load } = budgetHarness({ active: true }, { balance: 500, tariffs: PRICING });
    await settle();
    expect(result.current.warning).toBe(false);
    let release!: (value: BudgetSnapshot) => void;
    load.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    rerender({ identity: "tok", active: true, load, voice: "default", screenshot: "auto" });
    expect([result.current.snapshot, result.current.warning]).toEqual([undefined, true]);
    release({ balance: 500, tariffs: PRICING });
    await settle();
    expect([result.current.rates?.answer, result.current.warning]).toEqual([8, false]);
  });

  it("counts spend while recording, ignores top-ups, and uses it after a minute", async () => {
    const { result, snapshots, rerender, load } = budgetHarness({ observedBalance: 190 }, { balance: 190, tariffs: PRICING });
    await settle();
    rerender({ identity: "tok", active: true, load, voice: "auto", screenshot: "auto", observedBalance: 190 });
    // Twenty seconds later 20 credits are gone; then a top-up; then 20 more.
    snapshots.splice(0, snapshots.length, { balance: 170, tariffs: PRICING }, { balance: 370, tariffs: PRICING }, { balance: 350, tariffs: PRICING });
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    expect(result.current.status?.runway).toBe(Math.floor((170 - 30) / 4.5));
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    await act(async () => vi.advanceTimersByTime(20_000));
    await settle();
    // 40 credits over one minute: 40 per minute outruns the 4.5 the rates give.
    expect(result.current.status?.runway).toBe(Math.floor((350 - 30) / 40));
  });

  it("reloads when the account poll shows another balance", async () => {
    const { snapshots, rerender, load } = budgetHarness({ observedBalance: 300 }, { balance: 300, tariffs: PRICING });
    await settle();
    expect(load).toHaveBeenCalledTimes(1);
    rerender({ identity: "tok", active: false, load, voice: "auto", screenshot: "auto", observedBalance: 300 });
    rerender({ identity: "tok", active: false, load, voice: "auto", screenshot: "auto", observedBalance: 250 });
    await settle();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("fails the load for a negative balance or missing prices", async () => {
    const { result, snapshots } = budgetHarness({}, { balance: -1, tariffs: PRICING });
    await settle();
    expect([result.current.reliable, result.current.loading]).toEqual([false, false]);
    snapshots.splice(0, 1, { balance: 100, tariffs: { ...PRICING, models: { voice: [], screenshot: [] } } });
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
