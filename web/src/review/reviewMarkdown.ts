// The review as a Markdown report and the name it is saved under. Pure.
import { chooser, dimensionLabel, scoreText, type ReviewEvidence, type SavedReview } from "./reviewModel";

/** The host's rule for download names: these characters, at most 120 bytes, ".md"/".txt". */
export const MAX_DOWNLOAD_NAME_BYTES = 120;
const NAME_PREFIX = "interview-review-";
const NAME_SUFFIX = ".md";

/**
 * "interview-review-<id>.md", with every character of the id outside the rule written "_"
 * and the id cut so that the whole name stays within the rule's length.
 */
export function reviewFileName(id: string | number): string {
  const safe = Array.from(String(id), (character) => (/^[A-Za-z0-9._-]$/.test(character) ? character : "_")).join("");
  const room = MAX_DOWNLOAD_NAME_BYTES - NAME_PREFIX.length - NAME_SUFFIX.length;
  return NAME_PREFIX + safe.slice(0, room) + NAME_SUFFIX;
}

const LINE_BREAK = /\r\n|\r|\n/g;

// A heading is one line: a break inside it would end the heading and start a paragraph.
const heading = (level: number, title: string) => `${"#".repeat(level)} ${title.replace(LINE_BREAK, " ")}`;

// Every line of a quote is quoted, so a multi-line quote stays one quotation.
const evidenceLine = ({ quote, sourceId }: ReviewEvidence) =>
  `${quote
    .split(LINE_BREAK)
    .map((line) => `> ${line}`)
    .join("\n")} [${sourceId}]`;

/** The report: its blocks joined by one empty line. */
export function reviewMarkdown(review: SavedReview, locale: string): string {
  const t = chooser(locale);
  const { report } = review;
  // The report always writes "/100", "N/A/100" for a missing score.
  const overall = `${scoreText(report.overall)}/100`;
  const blocks: string[] = [
    heading(1, t("面试复盘", "Interview review")),
    review.createdAt,
    `${t("总分", "Overall")}: ${overall}`,
    report.summary,
    ...report.limitations,
  ];
  for (const dimension of report.dimensions) {
    blocks.push(
      [
        heading(2, `${dimensionLabel(dimension.key, locale)} — ${scoreText(dimension.score)}`),
        dimension.reason,
        ...dimension.evidence.map(evidenceLine),
      ].join("\n"),
    );
  }
  blocks.push([heading(2, t("优势", "Strengths")), ...report.strengths].join("\n"));
  blocks.push([heading(2, t("改进", "Improvements")), ...report.improvements].join("\n"));
  for (const question of report.questions) {
    blocks.push(
      [
        heading(2, question.question),
        question.candidateAnswer,
        question.assessment,
        ...question.evidence.map(evidenceLine),
        question.nextStep,
      ].join("\n"),
    );
  }
  return blocks.join("\n\n");
}
