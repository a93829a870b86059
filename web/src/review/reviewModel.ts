// The review endpoint's records as the panel keeps them, read defensively from whatever the
// service answered (wrong types become empty texts, "N/A" scores or no entry, never a
// crash), the panel's two-language texts, and the error table of a failed generation. Pure.
import { isLanguage } from "../i18n/languages";

export interface ReviewEvidence {
  sourceId: string;
  quote: string;
}

export interface ReviewDimension {
  /** The reply's key: "communication", "relevance", "structure", "jobFit" (or another). */
  key: string;
  score: number | null;
  reason: string;
  evidence: ReviewEvidence[];
}

export interface ReviewQuestion {
  question: string;
  score: number | null;
  candidateAnswer: string;
  assessment: string;
  evidence: ReviewEvidence[];
  nextStep: string;
}

export interface ReviewReport {
  overall: number | null;
  summary: string;
  limitations: string[];
  /** In the reply's key order. */
  dimensions: ReviewDimension[];
  strengths: string[];
  improvements: string[];
  questions: ReviewQuestion[];
}

export interface SavedReview {
  /** As the reply gave it. */
  createdAt: string;
  report: ReviewReport;
}

/** The options of a review: the five the form edits, plus whatever else the service sent. */
export interface ReviewOptions {
  [field: string]: unknown;
  language: string;
  resumeContext: string;
  jobDescription: string;
  direction: string;
  focus: string;
}

export interface ReviewState {
  supported: boolean;
  running: boolean;
  /** Credits one review costs; null when the service did not say. */
  costCredits: number | null;
  options: ReviewOptions;
  review: SavedReview | null;
}

/** Typing limits of the form's fields (UTF-16 code units). */
export const REVIEW_FIELD_LIMITS = {
  resumeContext: 30_000,
  jobDescription: 20_000,
  direction: 200,
  focus: 2_000,
} as const;

export const DIMENSION_LABELS: Readonly<Record<string, readonly [string, string]>> = {
  communication: ["沟通清晰度", "Communication"],
  relevance: ["回答相关性", "Relevance"],
  structure: ["回答结构", "Structure"],
  jobFit: ["岗位匹配", "Job fit"],
};

/** "zh" chooses the Chinese texts; any other locale the English ones. */
export const isChinese = (locale: string) => locale === "zh";

export type Pick2 = (chinese: string, english: string) => string;
export const chooser = (locale: string): Pick2 => (isChinese(locale) ? (chinese) => chinese : (_chinese, english) => english);

export function dimensionLabel(key: string, locale: string): string {
  const pair = Object.hasOwn(DIMENSION_LABELS, key) ? DIMENSION_LABELS[key] : null;
  if (!pair) return key;
  return isChinese(locale) ? pair[0] : pair[1];
}

const asObject = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

const text = (value: unknown): string => {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return "";
};

const score = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.map(text).filter((entry) => entry !== "") : [];

function evidenceList(value: unknown): ReviewEvidence[] {
  if (!Array.isArray(value)) return [];
  const list: ReviewEvidence[] = [];
  for (const entry of value) {
    const item = asObject(entry);
    if (!item) continue;
    const quote = text(item.quote);
    if (!quote) continue;
    list.push({ sourceId: text(item.sourceId), quote });
  }
  return list;
}

export function readReviewReport(value: unknown): ReviewReport | null {
  const report = asObject(value);
  if (!report) return null;
  const dimensions: ReviewDimension[] = [];
  for (const [key, raw] of Object.entries(asObject(report.dimensions) ?? {})) {
    const dimension = asObject(raw);
    if (!dimension) continue;
    dimensions.push({ key, score: score(dimension.score), reason: text(dimension.reason), evidence: evidenceList(dimension.evidence) });
  }
  const questions: ReviewQuestion[] = [];
  for (const raw of Array.isArray(report.questions) ? report.questions : []) {
    const question = asObject(raw);
    if (!question) continue;
    questions.push({
      question: text(question.question),
      score: score(question.score),
      candidateAnswer: text(question.candidateAnswer),
      assessment: text(question.assessment),
      evidence: evidenceList(question.evidence),
      nextStep: text(question.nextStep),
    });
  }
  return {
    overall: score(report.overall),
    summary: text(report.summary),
    limitations: texts(report.limitations),
    dimensions,
    strengths: texts(report.strengths),
    improvements: texts(report.improvements),
    questions,
  };
}

export function readSavedReview(value: unknown): SavedReview | null {
  const review = asObject(value);
  const report = readReviewReport(review?.report);
  if (!review || !report) return null;
  return { createdAt: text(review.createdAt), report };
}

/** The form before the first load: the locale's language and empty texts. */
export function initialReviewOptions(locale: string): ReviewOptions {
  return { language: isChinese(locale) ? "zh" : "en", resumeContext: "", jobDescription: "", direction: "", focus: "" };
}

/** Loaded options: other fields kept as they came, a language outside the list as "en". */
export function readReviewOptions(value: unknown): ReviewOptions {
  const options = asObject(value) ?? {};
  return {
    ...options,
    language: isLanguage(options.language) ? options.language : "en",
    resumeContext: text(options.resumeContext),
    jobDescription: text(options.jobDescription),
    direction: text(options.direction),
    focus: text(options.focus),
  };
}

/** A GET reply as the panel keeps it; null when it is not an object. */
export function readReviewState(value: unknown): ReviewState | null {
  const reply = asObject(value);
  if (!reply) return null;
  const cost = score(reply.costCredits);
  return {
    supported: reply.supported !== false,
    running: reply.running === true,
    costCredits: cost !== null && cost >= 0 ? cost : null,
    options: readReviewOptions(reply.options),
    review: readSavedReview(reply.review),
  };
}

const REVIEW_ERRORS: Readonly<Record<string, readonly [string, string]>> = {
  review_credits: ["积分不足，请先充值。", "Insufficient credits. Please top up."],
  review_busy: ["此记录正在生成复盘，请稍后刷新。", "A review is being generated. Refresh shortly."],
  review_empty: [
    "没有保存的候选人实际作答，暂时无法复盘。本次未扣费。",
    "No saved candidate answers to review yet. No credits were charged.",
  ],
  review_invalid_evidence: [
    "复盘引用未能通过原文校验，请重试。本次未扣费。",
    "The report failed source validation. Retry; no credits were charged.",
  ],
  review_too_large: ["此记录超过当前单次复盘容量，暂时无法完整处理。", "This record exceeds the current review capacity."],
  review_failed: ["复盘未完成，请重试。本次未扣费。", "Review failed. Retry; no credits were charged."],
  review_sign_in: ["请重新登录。", "Please sign in again."],
};

export const INTERRUPTED_TEXT = [
  "请求未完成。请刷新确认最新结果后再重试。",
  "Request interrupted. Refresh to check the latest result before retrying.",
] as const;

export interface GenerationFailure {
  text: string;
  /**
   * The service answered with one of its codes: the request was judged and a retry is a new
   * request. Otherwise the outcome is unknown and a retry must carry the same requestId.
   */
  definitive: boolean;
}

/**
 * A failed POST: the status was not 2xx and `body` is its text (null when no reply came).
 * A JSON body's error picks the text ("review_failed" when it names none); a code outside the
 * table, a body that is not JSON and no reply at all read as interrupted.
 */
export function generationFailure(body: string | null, locale: string): GenerationFailure {
  const pick = chooser(locale);
  const interrupted = { text: pick(...INTERRUPTED_TEXT), definitive: false };
  if (body === null) return interrupted;
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return interrupted;
  }
  const record = asObject(parsed);
  const code = record?.error ?? "review_failed";
  if (typeof code !== "string" || !Object.hasOwn(REVIEW_ERRORS, code)) return interrupted;
  return { text: pick(...REVIEW_ERRORS[code]), definitive: true };
}

/** A score as shown: the number, or "N/A". */
export const scoreText = (value: number | null) => (value === null ? "N/A" : String(value));

/** The review's creation time in the locale's form; the text as given when unreadable. */
export function reviewTime(createdAt: string, locale: string): string {
  const time = Date.parse(createdAt);
  if (!Number.isFinite(time)) return createdAt || "—";
  return new Date(time).toLocaleString(isChinese(locale) ? "zh-CN" : "en-US");
}
