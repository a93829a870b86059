// The pure side of answers: the transcript kept in order, the dialogue fitted into the
// model's character budget, the context of one answer request, and the failure text of a
// named step. Lengths are UTF-16 code units.
import type { AnswerPreferences } from "../prefs/preferences";
import type { TranscriptSegment } from "./records";

export const ANSWER_DEBOUNCE_MS = 800;
export const CONTEXT_BUDGET = 7_900;
export const DEFAULT_DIALOGUE_BUDGET = 7_000;
export const CANDIDATE_WINDOW_SEGMENTS = 12;
export const OMISSION_MARKER = "\n[Earlier dialogue omitted from model window; full transcript remains stored]\n";
export const CODE_REQUIREMENT =
  "Provide a coding answer with a runnable solution, explanation, edge cases, and time and space complexity.";
const MAX_EXTRA_REQUIREMENTS = 2_000;

export type AnswerIntent = "general" | "code";
export type AnswerTrigger = "manual" | "automatic";

/** The list with `segment` in place of its earlier result (same id and source), by start time. */
export function upsertSegment(list: readonly TranscriptSegment[], segment: TranscriptSegment): TranscriptSegment[] {
  const next = list.slice();
  const at = next.findIndex((entry) => entry.id === segment.id && entry.source === segment.source);
  if (at >= 0) next[at] = segment;
  else next.push(segment);
  // Array.prototype.sort is stable: equal start times keep their order.
  return next.sort((a, b) => a.startedAt - b.startedAt);
}

export function dialogueLine(segment: TranscriptSegment): string {
  const speaker = segment.source === "system" ? "Interviewer/System" : "Candidate/Microphone";
  return `${speaker}${segment.committed ? "" : " (partial)"}: ${segment.text}`;
}

/** The oldest and newest lines that fit into the budget, with a marker where the middle went. */
export function fitDialogue(lines: readonly string[], budget = DEFAULT_DIALOGUE_BUDGET): string {
  if (budget <= 0) return "";
  const kept = lines.filter((line) => line.trim().length > 0);
  const full = kept.join("\n");
  if (full.length <= budget) return full;

  const headBudget = Math.floor(budget * 0.15);
  const head: string[] = [];
  let used = 0;
  for (const line of kept) {
    if (used + line.length + 1 > headBudget) break;
    head.push(line);
    used += line.length + 1;
  }
  if (budget <= OMISSION_MARKER.length) return full.slice(full.length - budget);

  const tailBudget = Math.max(0, budget - used - OMISSION_MARKER.length);
  const tail: string[] = [];
  let left = tailBudget;
  for (let i = kept.length - 1; i >= head.length; i -= 1) {
    const line = kept[i];
    if (line.length + 1 <= left) {
      tail.unshift(line);
      left -= line.length + 1;
      continue;
    }
    if (tail.length === 0 && tailBudget > 0) tail.push(line.slice(line.length - tailBudget));
    break;
  }
  return head.join("\n") + OMISSION_MARKER + tail.join("\n");
}

export function describeError(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** The promise's value; a failure becomes "<step>：<reason>". */
export async function withStep<T>(step: string, promise: Promise<T>): Promise<T> {
  try {
    return await promise;
  } catch (failure) {
    throw new Error(`${step}：${describeError(failure)}`);
  }
}

export interface AnswerContext {
  latestQuestion: TranscriptSegment | null;
  context: string;
  candidateAnswer: string;
}

function findLast<T>(list: readonly T[], test: (entry: T) => boolean): T | undefined {
  for (let i = list.length - 1; i >= 0; i -= 1) if (test(list[i])) return list[i];
  return undefined;
}

export function buildAnswerContext(segments: readonly TranscriptSegment[], trigger: AnswerTrigger = "automatic"): AnswerContext {
  const filledText = (segment: TranscriptSegment) => segment.text.trim().length > 0;
  const question =
    trigger === "manual"
      ? (findLast(segments, (segment) => segment.source === "system" && filledText(segment)) ?? findLast(segments, filledText))
      : findLast(segments, (segment) => segment.source === "system" && segment.committed);
  const budget = question ? Math.max(0, CONTEXT_BUDGET - question.text.length) : CONTEXT_BUDGET;
  const dialogue = fitDialogue(segments.map(dialogueLine), budget);
  const context = question ? `${dialogue}\nCURRENT_INTERVIEWER_QUESTION: ${question.text}` : dialogue;
  const candidateAnswer = segments
    .slice(-CANDIDATE_WINDOW_SEGMENTS)
    .filter((segment) => segment.source === "microphone" && segment !== question)
    .map((segment) => segment.text)
    .join("\n");
  return { latestQuestion: question ?? null, context, candidateAnswer };
}

/** The preferences of one request; a code answer adds the code requirement line. */
export function effectivePreferences(preferences: AnswerPreferences, intent: AnswerIntent): AnswerPreferences {
  if (intent !== "code") return preferences;
  const extra = preferences.extraRequirements ? `${preferences.extraRequirements}\n${CODE_REQUIREMENT}` : CODE_REQUIREMENT;
  return { ...preferences, extraRequirements: extra.slice(-MAX_EXTRA_REQUIREMENTS) };
}

/** Equal for the same question (white space aside) and the same settings. */
export function answerKey(questionText: string, preferences: AnswerPreferences): string {
  return questionText.replace(/\s+/g, " ").trim() + JSON.stringify(preferences);
}
