import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LEGACY_SCREENSHOT_MODEL, VOICE_MODEL_CHOICES } from "./catalogues";
import { MODEL_POOLS_KEY, nextPooledModel, normalizeModelPools, useModelPools } from "./modelPools";
import {
  normalizeHotwords,
  readAnswerPreferences,
  readCapturePreferences,
  storedAnswerPreferences,
  storedCapturePreferences,
} from "./preferences";
import { readStoredJson, writeStoredJson } from "./storage";

describe("answer preferences", () => {
  it.each([
    [12.7, 10],
    [0.2, 1],
    [2.5, 3],
    ["5", 5],
    [0, 1],
    [Number.NaN, 5],
    [-3, 1],
  ])("knowledgeLimit %j reads as %d", (stored, expected) => {
    expect(readAnswerPreferences({ knowledgeLimit: stored }, "en").knowledgeLimit).toBe(expected);
  });

  it("falls back field by field and never reads the interview context", () => {
    const read = readAnswerPreferences(
      {
        language: "klingon",
        recognitionLanguage: "ja",
        responseLength: "short",
        modelChoice: "openai/gpt-4",
        useKnowledge: "no",
        extraRequirements: "x".repeat(2500),
        targetRole: "stored role",
        hotwords: ["  k8s ", "k8s", "", 7, "a".repeat(51), "a".repeat(50), "Redis"],
      },
      "PT-br",
    );
    expect(read).toEqual({
      language: "pt",
      recognitionLanguage: "ja",
      targetRole: "",
      seniority: "",
      resumeContext: "",
      jobDescription: "",
      responseLength: "short",
      modelChoice: "auto",
      useKnowledge: true,
      knowledgeLimit: 5,
      extraRequirements: "x".repeat(2000),
      hotwords: ["k8s", "a".repeat(50), "Redis"],
    });
  });

  it.each([[null], [[1, 2]], [42], ["text"]])("a stored %j counts as empty", (stored) => {
    const read = readAnswerPreferences(stored, "zh-CN");
    expect([read.language, read.recognitionLanguage, read.responseLength, read.useKnowledge]).toEqual([
      "zh",
      "auto",
      "balanced",
      true,
    ]);
  });

  it("keeps at most 100 stored hotwords and stores eight fields in order", () => {
    const words = Array.from({ length: 120 }, (_, index) => `w${index}`);
    const read = readAnswerPreferences({ hotwords: words }, "en");
    expect(read.hotwords).toHaveLength(100);
    const stored = storedAnswerPreferences({ ...read, targetRole: "Lead", jobDescription: "JD" });
    expect(Object.keys(stored)).toEqual([
      "language",
      "recognitionLanguage",
      "responseLength",
      "modelChoice",
      "useKnowledge",
      "knowledgeLimit",
      "extraRequirements",
      "hotwords",
    ]);
  });
});

describe("capture preferences", () => {
  it.each([
    [{ modelChoice: LEGACY_SCREENSHOT_MODEL, displayId: -1 }, { modelChoice: "auto" }],
    [{ modelChoice: "openai/gpt-5.6-terra", displayId: 1.5 }, { modelChoice: "openai/gpt-5.6-terra" }],
    [{ displayId: 3, mode: "acm", captureMode: "region" }, { displayId: 3, mode: "acm", captureMode: "region" }],
    [{ displayId: 2 ** 53, programmingLanguage: "Cobol" }, {}],
    [{ programmingLanguage: "SystemVerilog", mode: "LEETCODE" }, { programmingLanguage: "SystemVerilog" }],
  ])("%j", (stored, overrides) => {
    expect(readCapturePreferences(stored)).toEqual({
      programmingLanguage: "Python",
      modelChoice: "auto",
      mode: "general",
      captureMode: "full",
      ...overrides,
    });
  });

  it("leaves an absent display out of the stored JSON", () => {
    expect(JSON.stringify(storedCapturePreferences(readCapturePreferences({})))).toBe(
      '{"programmingLanguage":"Python","modelChoice":"auto","mode":"general","captureMode":"full"}',
    );
  });
});

describe("normalizeHotwords", () => {
  it("trims, drops empties, repeats and over-long words (code points), keeps 100", () => {
    const emoji = "😀".repeat(50);
    expect(normalizeHotwords([" a ", "a", "", "   ", emoji, "😀".repeat(51), "b"])).toEqual(["a", emoji, "b"]);
    expect(normalizeHotwords(Array.from({ length: 101 }, (_, index) => String(index)))).toHaveLength(100);
  });

  it("keeps every word the editor accepts across a restart, counted in code points", () => {
    // Each of these is at most 50 code points but more than 50 UTF-16 units.
    const accepted = normalizeHotwords(["😀".repeat(26), "𠀀".repeat(50), "k8s 🚀".repeat(10), "😀".repeat(51)]);
    expect(accepted).toHaveLength(3);
    const stored = JSON.parse(JSON.stringify(storedAnswerPreferences(readAnswerPreferences({ hotwords: accepted }, "en"))));
    expect(readAnswerPreferences(stored, "en").hotwords).toEqual(accepted);
    expect(readAnswerPreferences({ hotwords: ["😀".repeat(51), "ok"] }, "en").hotwords).toEqual(["ok"]);
  });
});

describe("model pools", () => {
  it.each([
    ["nothing stored", {}, [...VOICE_MODEL_CHOICES], ["auto", "openai/gpt-5.6-terra"]],
    ["unknown screenshot models", { screenshot: ["x/y", 5] }, [...VOICE_MODEL_CHOICES], ["auto"]],
    ["empty arrays", { voice: [], screenshot: [] }, [], []],
    ["unknown voice models", { voice: ["x"] }, [], ["auto", "openai/gpt-5.6-terra"]],
    [
      "legacy model and repeats",
      { voice: ["default", "auto", "default"], screenshot: [LEGACY_SCREENSHOT_MODEL, "auto", "openai/gpt-5.6-terra"] },
      ["default", "auto"],
      ["auto", "openai/gpt-5.6-terra"],
    ],
  ])("%s", (_name, stored, voice, screenshot) => {
    expect(normalizeModelPools(stored)).toEqual({ voice, screenshot });
  });

  it.each([
    ["default", ["auto", "default"], ["default", "auto"], "auto"],
    ["auto", ["auto", "default"], ["default", "auto"], "default"],
    ["chinese", ["auto", "default"], ["default"], "default"],
    ["auto", ["auto", "default"], ["chinese"], undefined],
    ["auto", ["auto", "auto"], ["auto"], "auto"],
  ])("next after %s in %j offered %j", (current, pool, offered, expected) => {
    expect(nextPooledModel(current, pool, offered)).toBe(expected);
  });

  it("rewrites storage in normal form at mount and keeps tick order", () => {
    localStorage.setItem(MODEL_POOLS_KEY, JSON.stringify({ voice: ["chinese", "bogus"], screenshot: "x" }));
    const { result } = renderHook(() => useModelPools());
    expect(readStoredJson(MODEL_POOLS_KEY)).toEqual({ voice: ["chinese"], screenshot: ["auto", "openai/gpt-5.6-terra"] });
    act(() => result.current.toggle("voice", "auto", true));
    act(() => result.current.toggle("voice", "not-a-model", true));
    act(() => result.current.toggle("screenshot", "auto", false));
    act(() => result.current.toggle("screenshot", "openai/gpt-5.6-terra", false));
    expect(result.current.pools).toEqual({ voice: ["chinese", "auto"], screenshot: [] });
    // Ticking an unknown model normalises the emptied screenshot pool as a stored one.
    act(() => result.current.toggle("screenshot", "unknown", true));
    expect(result.current.pools).toEqual({ voice: ["chinese", "auto"], screenshot: ["auto"] });
    act(() => result.current.toggle("screenshot", LEGACY_SCREENSHOT_MODEL, true));
    expect(result.current.pools.screenshot).toEqual(["auto"]);
    expect(readStoredJson(MODEL_POOLS_KEY)).toEqual(result.current.pools);
  });
});

describe("stored JSON", () => {
  afterEach(() => localStorage.clear());

  it("reads garbage, absence and a throwing storage as an empty object", () => {
    localStorage.setItem("k", "{not json");
    expect(readStoredJson("k")).toEqual({});
    expect(readStoredJson("absent")).toEqual({});
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredJson("k")).toEqual({});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => writeStoredJson("k", { a: 1 })).not.toThrow();
  });
});
