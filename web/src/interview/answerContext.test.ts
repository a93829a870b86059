import { describe, expect, it } from "vitest";
import { readAnswerPreferences } from "../prefs/preferences";
import { seg } from "../testing/segments";
import {
  CODE_REQUIREMENT,
  OMISSION_MARKER,
  answerKey,
  buildAnswerContext,
  describeError,
  effectivePreferences,
  fitDialogue,
  upsertSegment,
  withStep,
} from "./answerContext";


describe("upsertSegment", () => {
  it("replaces the same id and source, appends others, sorts stably by start and leaves the input alone", () => {
    const list = [seg("a", "system", "one", 10), seg("b", "microphone", "two", 20)];
    const replaced = upsertSegment(list, seg("a", "system", "one more", 10, false));
    expect(replaced.map((s) => s.text)).toEqual(["one more", "two"]);
    expect(list[0].text).toBe("one");
    // Same id on the other source is another segment; equal starts keep their order.
    const added = upsertSegment(replaced, seg("a", "microphone", "echo", 10));
    expect(added.map((s) => `${s.id}${s.source[0]}`)).toEqual(["as", "am", "bm"]);
    expect(upsertSegment(added, seg("c", "system", "early", 5))[0].id).toBe("c");
  });
});

describe("fitDialogue", () => {
  it("returns the lines joined when they fit, blank lines removed", () => {
    expect(fitDialogue(["a", "  ", "b", ""], 10)).toBe("a\nb");
  });

  it("keeps the head within 15 %, the marker, and the newest lines that fit", () => {
    const lines = Array.from({ length: 200 }, (_, i) => `line ${String(i).padStart(3, "0")} ${"x".repeat(40)}`);
    const fitted = fitDialogue(lines, 7_900);
    const [head, tail] = fitted.split(OMISSION_MARKER);
    const headLines = head.split("\n");
    // Each line is 49 characters, 50 with its line feed: 1,185 / 50 = 23 lines.
    expect(headLines).toEqual(lines.slice(0, 23));
    const tailLines = tail.split("\n");
    expect(tailLines[tailLines.length - 1]).toBe(lines[199]);
    // Tail budget 7,900 - 1,150 - 78 = 6,672: 133 lines of 50.
    expect(tailLines).toEqual(lines.slice(200 - 133));
    expect(fitted.length).toBeLessThanOrEqual(7_900);
  });

  it("cuts a last line longer than the tail budget to its end, and a tiny budget to the last characters", () => {
    const long = "y".repeat(10_000);
    const fitted = fitDialogue(["short head", long], 1_000);
    expect(fitted).toBe(`short head${OMISSION_MARKER}${"y".repeat(1_000 - 11 - 78)}`);
    const joined = ["first line here", "second line here", "third line here"].join("\n");
    expect(fitDialogue(joined.split("\n"), 50)).toBe(joined.slice(-50));
    expect(fitDialogue(["abc"], 0)).toBe("");
  });
});

describe("buildAnswerContext", () => {
  it("an automatic answer takes the last committed interviewer segment, not a newer partial", () => {
    const segments = [
      seg("q1", "system", "What is a hash map?", 1),
      seg("m1", "microphone", "It maps keys", 2),
      seg("q2", "system", "And collisions", 3, false),
    ];
    const context = buildAnswerContext(segments);
    expect(context.latestQuestion?.id).toBe("q1");
    expect(context.context).toBe(
      [
        "Interviewer/System: What is a hash map?",
        "Candidate/Microphone: It maps keys",
        "Interviewer/System (partial): And collisions",
        "CURRENT_INTERVIEWER_QUESTION: What is a hash map?",
      ].join("\n"),
    );
    expect(context.candidateAnswer).toBe("It maps keys");
    expect(buildAnswerContext([seg("q", "system", "partial", 1, false)]).latestQuestion).toBeNull();
  });

  it("a manual answer without an interviewer segment asks the last spoken words, left out of the answer", () => {
    const segments = [seg("m1", "microphone", "I built a cache", 1), seg("m2", "microphone", "How do I scale it?", 2, false)];
    const context = buildAnswerContext(segments, "manual");
    expect(context.latestQuestion?.id).toBe("m2");
    expect(context.candidateAnswer).toBe("I built a cache");
  });

  it("takes the candidate's words from the last 12 segments only", () => {
    const segments = Array.from({ length: 14 }, (_, i) => seg(`m${i}`, "microphone", `word ${i}`, i));
    segments.push(seg("q", "system", "Why?", 100));
    expect(buildAnswerContext(segments).candidateAnswer.split("\n")).toEqual(
      Array.from({ length: 11 }, (_, i) => `word ${i + 3}`),
    );
  });
});

describe("withStep, describeError, the code intent and the key", () => {
  it("names the failed step with a full-width colon", async () => {
    await expect(withStep("获取转写凭证失败", Promise.reject(new Error("超时")))).rejects.toThrow("获取转写凭证失败：超时");
    await expect(withStep("步骤", Promise.reject("text"))).rejects.toThrow("步骤：text");
    await expect(withStep("步骤", Promise.resolve(7))).resolves.toBe(7);
    expect(describeError(42)).toBe("42");
  });

  it("adds the code line, cut to the last 2,000 characters; the key tells settings and intents apart", () => {
    const preferences = readAnswerPreferences({}, "en");
    expect(effectivePreferences(preferences, "code").extraRequirements).toBe(CODE_REQUIREMENT);
    const long = effectivePreferences({ ...preferences, extraRequirements: "z".repeat(2_000) }, "code").extraRequirements;
    expect(long.length).toBe(2_000);
    expect(long.endsWith(`z\n${CODE_REQUIREMENT}`)).toBe(true);
    expect(answerKey("  What   is\nthis? ", preferences)).toBe(answerKey("What is this?", preferences));
    expect(answerKey("Q", preferences)).not.toBe(answerKey("Q", effectivePreferences(preferences, "code")));
    expect(answerKey("Q", preferences)).not.toBe(answerKey("Q", { ...preferences, knowledgeLimit: 6 }));
  });
});
