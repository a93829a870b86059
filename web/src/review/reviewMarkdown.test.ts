import { describe, expect, it } from "vitest";
import { reviewFileName, reviewMarkdown } from "./reviewMarkdown";
import { readSavedReview } from "./reviewModel";

describe("reviewFileName", () => {
  it.each([
    [12345, "interview-review-12345.md"],
    ["x/y z", "interview-review-x_y_z.md"],
    ["a.b_c-D", "interview-review-a.b_c-D.md"],
    ["😀é?#", "interview-review-____.md"],
    ["k".repeat(300), `interview-review-${"k".repeat(100)}.md`],
  ])("%s -> %s", (id, name) => {
    expect(reviewFileName(id)).toBe(name);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(120);
    expect(name).toMatch(/^[A-Za-z0-9._-]+\.md$/);
  });
});

describe("reviewMarkdown", () => {
  it("writes the Chinese report with a score, CRLF quotes and an unanswered question", () => {
    const review = readSavedReview({
      createdAt: "2026-03-01 10:00",
      report: {
        overall: 82,
        summary: "总结",
        limitations: [],
        dimensions: { jobFit: { score: 70, reason: "匹配", evidence: [{ sourceId: "question-t1", quote: "一\r\n二" }] } },
        strengths: ["例子", "清楚"],
        improvements: [],
        questions: [{ question: "为什么\r\n选择我们", score: 60, candidateAnswer: "", assessment: "一般", evidence: [], nextStep: "多练习" }],
      },
    });
    expect(reviewMarkdown(review!, "zh")).toBe(
      [
        "# 面试复盘",
        "2026-03-01 10:00",
        "总分: 82/100",
        "总结",
        "## 岗位匹配 — 70\n匹配\n> 一\n> 二 [question-t1]",
        "## 优势\n例子\n清楚",
        "## 改进",
        "## 为什么 选择我们\n\n一般\n多练习",
      ].join("\n\n"),
    );
  });

  it("writes N/A/100 for a missing overall score and N/A for a missing dimension score", () => {
    const review = readSavedReview({
      createdAt: "2026-03-02",
      report: {
        overall: null,
        summary: "Summary",
        limitations: ["Short session"],
        dimensions: { communication: { score: null, reason: "Clear", evidence: [] } },
        strengths: [],
        improvements: ["Structure"],
        questions: [],
      },
    });
    expect(reviewMarkdown(review!, "en").split("\n\n")).toEqual([
      "# Interview review",
      "2026-03-02",
      "Overall: N/A/100",
      "Summary",
      "Short session",
      "## Communication — N/A\nClear",
      "## Strengths",
      "## Improvements\nStructure",
    ]);
  });
});
