import { describe, expect, it } from "vitest";
import { assessBudget, estimateInterviewCredits, isLowBalance, resolveCreditRates, type CreditRates } from "./credits";
import { modelShortLabel } from "./accountApi";

const RATES: CreditRates = { audio: 2, answer: 5, review: 30, screenshot: 10 };
const PRICING = {
  audio: 2,
  review: 30,
  models: {
    voice: [
      { value: "auto", credits: 5 },
      { value: "openai/gpt-5.6-terra", credits: 12 },
      { value: "auto", credits: 99 },
    ],
    screenshot: [{ value: "auto", credits: 10 }],
  },
};

describe("resolveCreditRates", () => {
  it("takes the first price of each chosen model", () => {
    expect(resolveCreditRates(PRICING)).toEqual(RATES);
    expect(resolveCreditRates(PRICING, "openai/gpt-5.6-terra").answer).toBe(12);
  });

  it.each([
    ["a model the list lacks", PRICING, "chinese"],
    ["a fractional rate", { ...PRICING, audio: 1.5 }, "auto"],
    ["a zero review price", { ...PRICING, review: 0 }, "auto"],
    ["a price as text", { ...PRICING, audio: "2" }, "auto"],
    ["no models", { audio: 2, review: 30 }, "auto"],
    ["no pricing", null, "auto"],
  ])("fails for %s", (_name, pricing, model) => {
    expect(() => resolveCreditRates(pricing, model)).toThrow("Interview pricing is unavailable");
  });
});

describe("estimateInterviewCredits", () => {
  it.each([
    [60, 0, { audio: 120, low: 250, high: 300, recommended: 400 }],
    [45, 5, { audio: 90, low: 245, high: 285, recommended: 400 }],
    [0, 0, { audio: 0, low: 30, high: 30, recommended: 50 }],
    [0, 2, { audio: 0, low: 50, high: 50, recommended: 100 }],
    // A started minute of recording counts whole.
    [0.5, 0, { audio: 2, low: 37, high: 37, recommended: 50 }],
    [59.2, 0, { audio: 120, low: 250, high: 300, recommended: 400 }],
  ])("%d minutes, %d solves", (minutes, solves, expected) => {
    expect(estimateInterviewCredits(minutes, RATES, solves)).toEqual(expected);
  });

  it.each([
    [-1, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [30, 1.5],
    [30, -1],
  ])("refuses %d minutes with %d solves", (minutes, solves) => {
    expect(() => estimateInterviewCredits(minutes, RATES, solves)).toThrow("Invalid interview estimate");
  });
});

describe("assessBudget", () => {
  it.each([
    [150, 0, 0, { runway: 26, level: "warning" }],
    [60, 0, 0, { runway: 6, level: "critical" }],
    // 45 credits after the review last exactly ten minutes: still critical; one more minute is not.
    [75, 0, 0, { runway: 10, level: "critical" }],
    [79.5, 0, 0, { runway: 11, level: "warning" }],
    [250, 0, 0, { runway: 48, level: "ok" }],
    [200, 0, 0, { runway: 37, level: "ok" }],
    [199, 0, 0, { runway: 37, level: "warning" }],
    [10, 0, 0, { runway: 0, level: "critical" }],
    [1, 0, 0, { runway: 0, level: "critical" }],
    [150, 0, 10, { runway: 12, level: "warning" }],
    [150, 0, 3, { runway: 26, level: "warning" }],
    [150, 5, 0, { runway: 15, level: "warning" }],
  ])("balance %d, %d solves, observed %d/min", (balance, solves, observed, expected) => {
    expect(assessBudget(balance, RATES, solves, observed)).toEqual(expected);
  });

  it.each([
    [200, false],
    [199, true],
    [Number.NaN, false],
    [undefined, false],
    [-5, true],
  ])("isLowBalance(%j) = %s", (balance, expected) => {
    expect(isLowBalance(balance)).toBe(expected);
  });
});

describe("modelShortLabel", () => {
  it.each([
    ["openai/gpt-5.6-terra", "gpt-5.6-terra"],
    ["vendor/model/", "model"],
    ["", ""],
    ["auto", "auto"],
    ["//", "//"],
  ])("%j -> %j", (label, expected) => {
    expect(modelShortLabel(label)).toBe(expected);
  });
});
