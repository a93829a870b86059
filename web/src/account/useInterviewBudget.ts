// The credit estimate of the planned interview and whether the balance allows a start.
// Reloads the balance and prices every 20 s while recording (60 s otherwise), on focus,
// on visibility and whenever the account poll sees a new balance; figures older than 75 s
// read as unreliable.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  assessBudget,
  estimateInterviewCredits,
  isLowBalance,
  resolveCreditRates,
  type BudgetEstimate,
  type BudgetStatus,
  type CreditPricing,
  type CreditRates,
} from "./credits";
import { fetchCreditPricing, type AccountSummary } from "./accountApi";

export const BUDGET_TICK_RECORDING_MS = 20_000;
export const BUDGET_TICK_IDLE_MS = 60_000;
export const BUDGET_STALE_MS = 75_000;

export interface BudgetSnapshot {
  balance: number;
  tariffs: CreditPricing;
}

export type BudgetLoader = () => Promise<BudgetSnapshot>;

export interface InterviewBudgetInputs {
  identity: string;
  active: boolean;
  load: BudgetLoader;
  voice?: string;
  screenshot?: string;
  observedBalance?: number;
}

export interface InterviewBudget {
  minutes: number;
  setMinutes: (minutes: number) => void;
  screenshots: number;
  setScreenshots: (solves: number) => void;
  snapshot: BudgetSnapshot | undefined;
  rates: CreditRates | undefined;
  estimate: BudgetEstimate | undefined;
  status: BudgetStatus | undefined;
  loading: boolean;
  reliable: boolean;
  refresh: () => Promise<void>;
  canStart: boolean;
  lowBalance: boolean;
  warning: boolean;
}

/** The root's loader: the account and the price list together. */
export function useBudgetLoader(
  token: string,
  refreshAccount: () => Promise<AccountSummary | undefined>,
): BudgetLoader {
  return useCallback(async () => {
    const [account, tariffs] = await Promise.all([refreshAccount(), fetchCreditPricing(token)]);
    if (!account) throw new Error("Balance unavailable");
    return { balance: account.remainingCredits, tariffs };
  }, [token, refreshAccount]);
}

interface SpendTracker {
  previous: number | undefined;
  spent: number;
}

function ratesOf(snapshot: BudgetSnapshot | undefined, voice: string, screenshot: string): CreditRates | undefined {
  if (!snapshot) return undefined;
  try {
    return resolveCreditRates(snapshot.tariffs, voice, screenshot);
  } catch {
    return undefined;
  }
}

function usableBalance(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function useInterviewBudget(inputs: InterviewBudgetInputs): InterviewBudget {
  const { identity, active, load, observedBalance } = inputs;
  const voice = inputs.voice || "auto";
  const screenshot = inputs.screenshot || "auto";

  const [minutes, setMinutes] = useState(60);
  const [screenshots, setScreenshots] = useState(0);
  const [snapshot, setSnapshot] = useState<BudgetSnapshot | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const [lastLoadAt, setLastLoadAt] = useState(0);
  const [clock, setClock] = useState(0);
  const [recordingStartedAt, setRecordingStartedAt] = useState<number | undefined>(undefined);
  const [tracker, setTracker] = useState<SpendTracker>({ previous: undefined, spent: 0 });

  const generation = useRef(0);
  const latest = useRef({ load, voice, screenshot, active, observedBalance });
  latest.current = { load, voice, screenshot, active, observedBalance };

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const { load: loader, voice: answerModel, screenshot: screenshotModel } = latest.current;
      const loaded = await loader();
      if (!loaded || !usableBalance(loaded.balance) || loaded.balance < 0) throw new Error("Balance unavailable");
      resolveCreditRates(loaded.tariffs, answerModel, screenshotModel);
      if (mine !== generation.current) return;
      const now = Date.now();
      setSnapshot(loaded);
      setLastLoadAt(now);
      setClock(now);
      setFailed(false);
      if (latest.current.active) {
        setTracker((previous) => ({
          previous: loaded.balance,
          spent:
            previous.spent + (previous.previous === undefined ? 0 : Math.max(0, previous.previous - loaded.balance)),
        }));
      }
    } catch {
      if (mine === generation.current) setFailed(true);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  // New inputs invalidate what was loaded for the old ones.
  useEffect(() => {
    generation.current += 1;
    setSnapshot(undefined);
    setLastLoadAt(0);
    setLoading(false);
    if (identity) void refresh();
  }, [identity, load, voice, screenshot, refresh]);

  useEffect(() => {
    if (!identity) return undefined;
    const tick = () => {
      setClock(Date.now());
      void refresh();
    };
    const whenVisible = () => {
      if (document.visibilityState === "visible") tick();
    };
    const interval = window.setInterval(tick, active ? BUDGET_TICK_RECORDING_MS : BUDGET_TICK_IDLE_MS);
    window.addEventListener("focus", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
    return () => {
      window.clearInterval(interval);
      window.removeEventListener("focus", whenVisible);
      document.removeEventListener("visibilitychange", whenVisible);
    };
  }, [identity, active, refresh]);

  // Every balance change that the account poll sees reloads the budget.
  const shownBalance = useRef(observedBalance);
  useEffect(() => {
    const before = shownBalance.current;
    shownBalance.current = observedBalance;
    if (observedBalance !== undefined && observedBalance !== null && observedBalance !== before && identity) {
      void refresh();
    }
  }, [observedBalance, identity, refresh]);

  useEffect(() => {
    setTracker({ previous: usableBalance(latest.current.observedBalance) ? latest.current.observedBalance : undefined, spent: 0 });
    setRecordingStartedAt(active ? Date.now() : undefined);
  }, [active, identity]);

  const rates = ratesOf(snapshot, voice, screenshot);
  const reliable = rates !== undefined && snapshot !== undefined && !failed && clock - lastLoadAt < BUDGET_STALE_MS;
  let estimate: BudgetEstimate | undefined;
  if (rates) {
    try {
      estimate = estimateInterviewCredits(minutes, rates, screenshots);
    } catch {
      estimate = undefined;
    }
  }
  const elapsedMinutes =
    active && recordingStartedAt !== undefined ? Math.max(0, (clock - recordingStartedAt) / 60_000) : 0;
  const observedRate = elapsedMinutes >= 1 ? tracker.spent / elapsedMinutes : undefined;
  const balance = snapshot?.balance ?? Number.NaN;
  const status = reliable && rates ? assessBudget(balance, rates, screenshots, observedRate) : undefined;
  const canStart = reliable && rates !== undefined && balance >= rates.audio;
  const lowBalance = reliable && isLowBalance(balance);
  const warning = Boolean(identity) && ((reliable && isLowBalance(balance)) || (active && !reliable));

  return {
    minutes,
    setMinutes,
    screenshots,
    setScreenshots,
    snapshot,
    rates,
    estimate,
    status,
    loading,
    reliable,
    refresh,
    canStart,
    lowBalance,
    warning,
  };
}
