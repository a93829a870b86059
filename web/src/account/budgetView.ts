// What the budget shows, derived from what its loads found: the rates for the chosen
// models, the estimate, the runway, whether the figures are fresh enough to trust, whether a
// recording may start and when to warn. Pure functions; the budget hook feeds them.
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

/** Figures older than this (between successful loads) read as unreliable. */
export const BUDGET_STALE_MS = 75_000;

/** The account's balance and the price list, as loaded together. */
export interface BudgetSnapshot {
  balance: number;
  tariffs: CreditPricing;
}

/** What the loads found and the plan the user set. */
export interface BudgetFacts {
  /** The access token; empty when signed out. */
  identity: string;
  /** A recording is running. */
  active: boolean;
  /** The answer and screenshot model choices. */
  voice: string;
  screenshot: string;
  /** Planned minutes and planned solves. */
  minutes: number;
  screenshots: number;
  snapshot: BudgetSnapshot | undefined;
  /** The newest load failed. */
  failed: boolean;
  /** Time of the last successful load (0 before the first). */
  lastLoadAt: number;
  /** Time of the last tick or load: the hook's clock, not a running one. */
  clock: number;
  /** When the current recording started. */
  recordingStartedAt: number | undefined;
  /** Credits spent during this recording. */
  spent: number;
}

export interface BudgetView {
  rates: CreditRates | undefined;
  estimate: BudgetEstimate | undefined;
  status: BudgetStatus | undefined;
  reliable: boolean;
  canStart: boolean;
  lowBalance: boolean;
  warning: boolean;
}

function ratesOf(snapshot: BudgetSnapshot | undefined, voice: string, screenshot: string): CreditRates | undefined {
  if (!snapshot) return undefined;
  try {
    return resolveCreditRates(snapshot.tariffs, voice, screenshot);
  } catch {
    return undefined;
  }
}

function estimateOf(minutes: number, rates: CreditRates | undefined, solves: number): BudgetEstimate | undefined {
  if (!rates) return undefined;
  try {
    return estimateInterviewCredits(minutes, rates, solves);
  } catch {
    return undefined;
  }
}

export function budgetView(facts: BudgetFacts): BudgetView {
  const { snapshot, clock } = facts;
  const rates = ratesOf(snapshot, facts.voice, facts.screenshot);
  const reliable =
    rates !== undefined && snapshot !== undefined && !facts.failed && clock - facts.lastLoadAt < BUDGET_STALE_MS;
  const elapsedMinutes =
    facts.active && facts.recordingStartedAt !== undefined ? Math.max(0, (clock - facts.recordingStartedAt) / 60_000) : 0;
  // Before a minute has passed the spend says too little; the rates alone count then.
  const observedRate = elapsedMinutes >= 1 ? facts.spent / elapsedMinutes : undefined;
  const balance = snapshot?.balance ?? Number.NaN;
  const low = isLowBalance(balance);
  return {
    rates,
    estimate: estimateOf(facts.minutes, rates, facts.screenshots),
    status: reliable && rates ? assessBudget(balance, rates, facts.screenshots, observedRate) : undefined,
    reliable,
    canStart: reliable && rates !== undefined && balance >= rates.audio,
    lowBalance: reliable && low,
    warning: Boolean(facts.identity) && ((reliable && low) || (facts.active && !reliable)),
  };
}

/** Credits spent during a recording: the balance before the current one. */
export interface SpendTracker {
  previous: number | undefined;
  spent: number;
}

/** Counts the drop to a new balance; a rise (a top-up) never lowers what was spent. */
export function trackSpend(tracker: SpendTracker, balance: number): SpendTracker {
  const drop = tracker.previous === undefined ? 0 : Math.max(0, tracker.previous - balance);
  return { previous: balance, spent: tracker.spent + drop };
}
