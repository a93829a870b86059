import { describe, expect, it } from "vitest";
import { BUDGET_STALE_MS, budgetView, trackSpend, type BudgetFacts, type BudgetView } from "./budgetView";
import { TEST_PRICING as PRICING } from "./testPricing";

const NOW = 1_700_000_000_000;

function facts(overrides: Partial<BudgetFacts> & { balance?: number; age?: number; recordingFor?: number }): BudgetFacts {
  const { balance = 150, age = 0, recordingFor, ...rest } = overrides;
  return {
    identity: "tok",
    active: recordingFor !== undefined,
    voice: "auto",
    screenshot: "auto",
    minutes: 60,
    screenshots: 0,
    snapshot: { balance, tariffs: PRICING },
    failed: false,
    lastLoadAt: NOW - age,
    clock: NOW,
    recordingStartedAt: recordingFor === undefined ? undefined : NOW - recordingFor,
    spent: 0,
    ...rest,
  };
}

const TRUSTED_LOW = { reliable: true, canStart: true, lowBalance: true, warning: true };
const UNTRUSTED = { reliable: false, status: undefined, canStart: false, lowBalance: false };

describe("budgetView", () => {
  it.each<[string, Parameters<typeof facts>[0], Partial<BudgetView>]>([
    // Rates 2 / 5 / 30 / 10: 4.5 credits a minute; the review is reserved first.
    ["fresh figures, low balance", {}, { ...TRUSTED_LOW, status: { runway: 26, level: "warning" }, estimate: { low: 250, high: 300, recommended: 400, audio: 120 } }],
    ["45 minutes with 5 solves", { minutes: 45, screenshots: 5 }, { estimate: { low: 245, high: 285, recommended: 400, audio: 90 }, status: { runway: 15, level: "warning" } }],
    ["a balance of 200 is not low", { balance: 200 }, { reliable: true, lowBalance: false, warning: false, status: { runway: 37, level: "ok" } }],
    ["a balance below a minute of audio", { balance: 1 }, { canStart: false, status: { runway: 0, level: "critical" } }],
    ["a balance of exactly a minute of audio", { balance: 2 }, { canStart: true }],
    // Staleness: the clock against the last good load.
    ["figures just under the limit", { age: BUDGET_STALE_MS - 1 }, { reliable: true }],
    ["figures at the limit", { age: BUDGET_STALE_MS }, { ...UNTRUSTED, warning: false }],
    ["figures 80 s old", { age: 80_000 }, UNTRUSTED],
    ["old figures while recording", { age: 80_000, recordingFor: 0 }, { ...UNTRUSTED, warning: true }],
    ["a failed load", { failed: true }, { ...UNTRUSTED, warning: false }],
    ["no snapshot", { snapshot: undefined }, { ...UNTRUSTED, rates: undefined, estimate: undefined }],
    ["a model the price list lacks", { voice: "chinese" }, { ...UNTRUSTED, rates: undefined, estimate: undefined, warning: false }],
    ["a model the price list lacks, recording", { voice: "chinese", recordingFor: 0 }, { warning: true }],
    ["another answer model's price", { voice: "default", balance: 500 }, { rates: { audio: 2, answer: 8, review: 30, screenshot: 10 }, status: { runway: 78, level: "ok" } }],
    ["signed out while recording", { identity: "", snapshot: undefined, recordingFor: 0 }, { warning: false }],
    // Observed spend counts once a minute of recording has passed: 40 credits a minute.
    ["40 spent over a minute", { balance: 350, spent: 40, recordingFor: 60_000 }, { status: { runway: 8, level: "ok" } }],
    ["40 spent in under a minute", { balance: 350, spent: 40, recordingFor: 59_999 }, { status: { runway: 71, level: "ok" } }],
    ["spend without a recording", { balance: 350, spent: 40, recordingStartedAt: NOW - 120_000 }, { status: { runway: 71, level: "ok" } }],
    ["a recording that starts after the clock", { balance: 350, spent: 40, recordingFor: -5_000 }, { status: { runway: 71, level: "ok" } }],
  ])("%s", (_name, given, expected) => {
    expect(budgetView(facts(given))).toMatchObject(expected);
  });
});

describe("trackSpend", () => {
  it("counts drops only, so a top-up never lowers what was spent", () => {
    const steps: Array<[number, { previous: number; spent: number }]> = [
      [190, { previous: 190, spent: 0 }],
      [170, { previous: 170, spent: 20 }],
      [370, { previous: 370, spent: 20 }],
      [350, { previous: 350, spent: 40 }],
    ];
    let tracker = { previous: undefined as number | undefined, spent: 0 };
    for (const [balance, expected] of steps) {
      tracker = trackSpend(tracker, balance);
      expect(tracker).toEqual(expected);
    }
  });
});
