import { describe, expect, it } from "vitest";
import { generationFailure, readReviewState } from "./reviewModel";

const INTERRUPTED = "请求未完成。请刷新确认最新结果后再重试。";

describe("generationFailure", () => {
  it.each([
    ['{"error":"review_credits"}', "积分不足，请先充值。", true],
    ['{"error":"review_sign_in"}', "请重新登录。", true],
    ['{"message":"no code"}', "复盘未完成，请重试。本次未扣费。", true],
    ['{"error":null}', "复盘未完成，请重试。本次未扣费。", true],
    ["[]", "复盘未完成，请重试。本次未扣费。", true],
    ['{"error":"review_new_code"}', INTERRUPTED, false],
    ['{"error":402}', INTERRUPTED, false],
    ['{"error":"toString"}', INTERRUPTED, false],
    ["<html>502</html>", INTERRUPTED, false],
    ["", INTERRUPTED, false],
    [null, INTERRUPTED, false],
  ])("%s", (body, text, definitive) => {
    expect(generationFailure(body, "zh")).toEqual({ text, definitive });
  });

  it("speaks English for any locale but zh", () => {
    expect(generationFailure('{"error":"review_busy"}', "en").text).toBe("A review is being generated. Refresh shortly.");
    expect(generationFailure(null, "zh-CN").text).toBe("Request interrupted. Refresh to check the latest result before retrying.");
  });
});

describe("readReviewState", () => {
  it.each([null, [], "state", 3])("%s is not a review state", (reply) => {
    expect(readReviewState(reply)).toBeNull();
  });

  it("reads what it can and keeps unknown option fields", () => {
    const state = readReviewState({
      running: "yes",
      costCredits: -1,
      options: { language: "xx", direction: ["x"], focus: "f", model: "m" },
      review: {
        createdAt: 5,
        report: {
          overall: "90",
          limitations: ["a", 3, null],
          dimensions: { communication: { score: NaN, evidence: [{ quote: "q" }, { sourceId: "s" }, "x"] }, bad: 1 },
          questions: [null, { question: "Q", score: Infinity }],
        },
      },
    });
    expect(state).toEqual({
      supported: true,
      running: false,
      costCredits: null,
      options: { language: "en", resumeContext: "", jobDescription: "", direction: "", focus: "f", model: "m" },
      review: {
        createdAt: "5",
        report: {
          overall: null,
          summary: "",
          limitations: ["a", "3"],
          dimensions: [{ key: "communication", score: null, reason: "", evidence: [{ sourceId: "", quote: "q" }] }],
          strengths: [],
          improvements: [],
          questions: [{ question: "Q", score: null, candidateAnswer: "", assessment: "", evidence: [], nextStep: "" }],
        },
      },
    });
    expect(readReviewState({ supported: false, review: { report: "none" } })).toMatchObject({ supported: false, review: null });
  });
});
