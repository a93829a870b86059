// The credit estimate of the planned interview and whether the balance allows a start, in
// two halves: the loads (`useBudgetLoads`: the balance and prices every 20 s while recording,
// 60 s otherwise, on focus, on visibility and whenever the account poll sees a new balance,
// plus the spend of the recording) and the pure view of what they found (budgetView.ts).
import { useCallback, useEffect, useRef, useState } from "react";
import { usePolling, type IsCurrent } from "../polling/usePolling";
import { fetchCreditPricing, type AccountSummary } from "./accountApi";
import { budgetView, trackSpend, type BudgetSnapshot, type BudgetView, type SpendTracker } from "./budgetView";
import { resolveCreditRates } from "./credits";

export const BUDGET_TICK_RECORDING_MS = 20_000;
export const BUDGET_TICK_IDLE_MS = 60_000;

export type BudgetLoader = () => Promise<BudgetSnapshot>;

export interface InterviewBudgetInputs {
  identity: string;
  active: boolean;
  load: BudgetLoader;
  voice?: string;
  screenshot?: string;
  observedBalance?: number;
}

export interface InterviewBudget extends BudgetView {
  minutes: number;
  setMinutes: (minutes: number) => void;
  screenshots: number;
  setScreenshots: (solves: number) => void;
  snapshot: BudgetSnapshot | undefined;
  loading: boolean;
  refresh: () => Promise<void>;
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

function usableBalance(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export interface BudgetLoads {
  snapshot: BudgetSnapshot | undefined;
  failed: boolean;
  loading: boolean;
  lastLoadAt: number;
  clock: number;
  recordingStartedAt: number | undefined;
  spent: number;
  refresh: () => Promise<void>;
}

/** The loading half: model choices must already be resolved ("auto" when none). */
export function useBudgetLoads(inputs: InterviewBudgetInputs & { voice: string; screenshot: string }): BudgetLoads {
  const { identity, active, load, voice, screenshot, observedBalance } = inputs;
  const [snapshot, setSnapshot] = useState<BudgetSnapshot | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(false);
  const [lastLoadAt, setLastLoadAt] = useState(0);
  const [clock, setClock] = useState(0);
  const [recordingStartedAt, setRecordingStartedAt] = useState<number | undefined>(undefined);
  const [tracker, setTracker] = useState<SpendTracker>({ previous: undefined, spent: 0 });

  const latest = useRef({ active, observedBalance });
  latest.current = { active, observedBalance };

  // A new identity, loader or model choice makes a new run: loads for the old inputs then
  // store nothing.
  const run = useCallback(
    async (isCurrent: IsCurrent) => {
      setLoading(true);
      try {
        const loaded = await load();
        if (!loaded || !usableBalance(loaded.balance) || loaded.balance < 0) throw new Error("Balance unavailable");
        resolveCreditRates(loaded.tariffs, voice, screenshot);
        if (!isCurrent()) return;
        const now = Date.now();
        setSnapshot(loaded);
        setLastLoadAt(now);
        setClock(now);
        setFailed(false);
        if (latest.current.active) setTracker((previous) => trackSpend(previous, loaded.balance));
      } catch {
        if (isCurrent()) setFailed(true);
      } finally {
        if (isCurrent()) setLoading(false);
      }
    },
    // The identity counts as an input even where the loader does not change with it.
    [identity, load, voice, screenshot],
  );
  // A tick moves the clock first, so figures that have grown old read as unreliable from
  // the tick that finds them so, not only once its load has failed.
  const refresh = usePolling(run, identity ? (active ? BUDGET_TICK_RECORDING_MS : BUDGET_TICK_IDLE_MS) : undefined, {
    focusOnlyWhenVisible: true,
    onTrigger: () => setClock(Date.now()),
  });

  // New inputs invalidate what was loaded for the old ones.
  useEffect(() => {
    setSnapshot(undefined);
    setLastLoadAt(0);
    setLoading(false);
    if (identity) void refresh();
  }, [identity, refresh]);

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
    const shown = latest.current.observedBalance;
    setTracker({ previous: usableBalance(shown) ? shown : undefined, spent: 0 });
    setRecordingStartedAt(active ? Date.now() : undefined);
  }, [active, identity]);

  return { snapshot, failed, loading, lastLoadAt, clock, recordingStartedAt, spent: tracker.spent, refresh };
}

export function useInterviewBudget(inputs: InterviewBudgetInputs): InterviewBudget {
  const voice = inputs.voice || "auto";
  const screenshot = inputs.screenshot || "auto";
  const [minutes, setMinutes] = useState(60);
  const [screenshots, setScreenshots] = useState(0);
  const loads = useBudgetLoads({ ...inputs, voice, screenshot });
  const view = budgetView({
    identity: inputs.identity,
    active: inputs.active,
    voice,
    screenshot,
    minutes,
    screenshots,
    snapshot: loads.snapshot,
    failed: loads.failed,
    lastLoadAt: loads.lastLoadAt,
    clock: loads.clock,
    recordingStartedAt: loads.recordingStartedAt,
    spent: loads.spent,
  });
  return {
    minutes,
    setMinutes,
    screenshots,
    setScreenshots,
    snapshot: loads.snapshot,
    loading: loads.loading,
    refresh: loads.refresh,
    ...view,
  };
}
