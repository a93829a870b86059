// Credit math of a planned interview: prices for the chosen models, the estimate, and how
// long the balance lasts. Pure functions; the hook and the views build on them.

export interface ModelPrice {
  value: string;
  credits: number;
}

export interface CreditPricing {
  audio: number;
  review: number;
  models: { voice: ModelPrice[]; screenshot: ModelPrice[] };
}

export interface CreditRates {
  audio: number;
  answer: number;
  review: number;
  screenshot: number;
}

export interface BudgetEstimate {
  low: number;
  high: number;
  recommended: number;
  audio: number;
}

export type BudgetLevel = "ok" | "warning" | "critical";

export interface BudgetStatus {
  runway: number;
  level: BudgetLevel;
}

export const LOW_BALANCE_CREDITS = 200;

export function isLowBalance(balance: unknown): boolean {
  return typeof balance === "number" && Number.isFinite(balance) && balance < LOW_BALANCE_CREDITS;
}

function isPositiveSafeInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
}

function priceOf(list: unknown, model: string): unknown {
  if (!Array.isArray(list)) return undefined;
  const entry = list.find(
    (item): item is ModelPrice => typeof item === "object" && item !== null && (item as ModelPrice).value === model,
  );
  return entry?.credits;
}

/** Rates for the chosen models; fails when any price is missing or not a positive integer. */
export function resolveCreditRates(pricing: unknown, answerModel = "auto", screenshotModel = "auto"): CreditRates {
  const record = (typeof pricing === "object" && pricing !== null ? pricing : {}) as Partial<CreditPricing>;
  const models = (typeof record.models === "object" && record.models !== null ? record.models : {}) as Partial<
    CreditPricing["models"]
  >;
  const rates = {
    audio: record.audio,
    answer: priceOf(models.voice, answerModel),
    review: record.review,
    screenshot: priceOf(models.screenshot, screenshotModel),
  };
  if (![rates.audio, rates.answer, rates.review, rates.screenshot].every(isPositiveSafeInteger)) {
    throw new Error("Interview pricing is unavailable");
  }
  return rates as CreditRates;
}

/** Credits for a planned interview: one answer every two to three minutes, 25 % headroom. */
export function estimateInterviewCredits(minutes: number, rates: CreditRates, solves = 0): BudgetEstimate {
  if (typeof minutes !== "number" || !Number.isFinite(minutes) || minutes < 0 || !Number.isSafeInteger(solves) || solves < 0) {
    throw new Error("Invalid interview estimate");
  }
  const audio = Math.ceil(minutes) * rates.audio;
  const base = audio + rates.review + solves * rates.screenshot;
  const low = base + Math.ceil(minutes / 3) * rates.answer;
  const high = base + Math.ceil(minutes / 2) * rates.answer;
  const recommended = Math.ceil((high * 1.25) / 50) * 50;
  return { low, high, recommended, audio };
}

/** Minutes the balance still covers once the review and planned solves are reserved. */
export function assessBudget(balance: number, rates: CreditRates, solves = 0, observedPerMinute = 0): BudgetStatus {
  const observed = typeof observedPerMinute === "number" && Number.isFinite(observedPerMinute) ? observedPerMinute : 0;
  const perMinute = Math.max(rates.audio + rates.answer / 2, observed);
  const runway = Math.max(0, Math.floor((balance - rates.review - solves * rates.screenshot) / perMinute));
  let level: BudgetLevel = "ok";
  if (isLowBalance(balance)) level = balance < rates.audio || runway <= 10 ? "critical" : "warning";
  return { runway, level };
}
