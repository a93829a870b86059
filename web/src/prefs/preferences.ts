// Answer and capture preferences: readers that accept a stored value field by field
// (anything malformed falls back to that field's default), and the stored form.
import { LANGUAGES, answerLanguageFromLocale, type Language } from "../i18n/languages";
import {
  LEGACY_SCREENSHOT_MODEL,
  PROGRAMMING_LANGUAGES,
  SCREENSHOT_MODEL_CHOICES,
  VOICE_MODEL_CHOICES,
  type ProgrammingLanguage,
  type ScreenshotModelChoice,
  type VoiceModelChoice,
} from "./catalogues";
import { asRecord, ownField, pickAllowed } from "./storage";

export const ANSWER_PREFERENCES_KEY = "cv-answer-preferences-v1";
export const CAPTURE_PREFERENCES_KEY = "cv-capture-preferences-v1";

export type ResponseLength = "short" | "balanced" | "detailed";
export const RESPONSE_LENGTHS: readonly ResponseLength[] = ["short", "balanced", "detailed"];

export interface AnswerPreferences {
  language: Language;
  recognitionLanguage: "auto" | Language;
  targetRole: string;
  seniority: string;
  resumeContext: string;
  jobDescription: string;
  responseLength: ResponseLength;
  modelChoice: VoiceModelChoice;
  useKnowledge: boolean;
  knowledgeLimit: number;
  extraRequirements: string;
  hotwords: string[];
}

export type StoredAnswerPreferences = Pick<
  AnswerPreferences,
  | "language"
  | "recognitionLanguage"
  | "responseLength"
  | "modelChoice"
  | "useKnowledge"
  | "knowledgeLimit"
  | "extraRequirements"
  | "hotwords"
>;

export type CaptureMode = "full" | "region";
export type SolveMode = "general" | "leetcode" | "acm";

export interface CapturePreferences {
  programmingLanguage: ProgrammingLanguage;
  modelChoice: ScreenshotModelChoice;
  mode: SolveMode;
  captureMode: CaptureMode;
  displayId?: number;
}

const MAX_EXTRA_REQUIREMENTS = 2000;
const MAX_HOTWORDS = 100;
const MAX_HOTWORD_LENGTH = 50;

function readKnowledgeLimit(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 5;
  return Math.min(10, Math.max(1, Math.round(value)));
}

// Stored hotwords are read by the editor's own rule (lengths in code points), so every word the
// editor accepted comes back at the next start.
function readStoredHotwords(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return normalizeHotwords(value.filter((entry): entry is string => typeof entry === "string"));
}

export function readAnswerPreferences(stored: unknown, locale: string): AnswerPreferences {
  const record = asRecord(stored);
  const useKnowledge = ownField(record, "useKnowledge");
  const extra = ownField(record, "extraRequirements");
  return {
    language: pickAllowed(ownField(record, "language"), LANGUAGES, answerLanguageFromLocale(String(locale ?? "").toLowerCase())),
    recognitionLanguage: pickAllowed(ownField(record, "recognitionLanguage"), ["auto", ...LANGUAGES] as const, "auto"),
    targetRole: "",
    seniority: "",
    resumeContext: "",
    jobDescription: "",
    responseLength: pickAllowed(ownField(record, "responseLength"), RESPONSE_LENGTHS, "balanced"),
    modelChoice: pickAllowed(ownField(record, "modelChoice"), VOICE_MODEL_CHOICES, "auto"),
    useKnowledge: typeof useKnowledge === "boolean" ? useKnowledge : true,
    knowledgeLimit: readKnowledgeLimit(ownField(record, "knowledgeLimit")),
    extraRequirements: typeof extra === "string" ? extra.slice(0, MAX_EXTRA_REQUIREMENTS) : "",
    hotwords: readStoredHotwords(ownField(record, "hotwords")),
  };
}

/** The stored subset, keys in their stored order; the interview context is never kept. */
export function storedAnswerPreferences(preferences: AnswerPreferences): StoredAnswerPreferences {
  return {
    language: preferences.language,
    recognitionLanguage: preferences.recognitionLanguage,
    responseLength: preferences.responseLength,
    modelChoice: preferences.modelChoice,
    useKnowledge: preferences.useKnowledge,
    knowledgeLimit: preferences.knowledgeLimit,
    extraRequirements: preferences.extraRequirements,
    hotwords: [...preferences.hotwords],
  };
}

export function readCapturePreferences(stored: unknown): CapturePreferences {
  const record = asRecord(stored);
  const storedModel = ownField(record, "modelChoice");
  const displayId = ownField(record, "displayId");
  const preferences: CapturePreferences = {
    programmingLanguage: pickAllowed(ownField(record, "programmingLanguage"), PROGRAMMING_LANGUAGES, "Python"),
    modelChoice: storedModel === LEGACY_SCREENSHOT_MODEL ? "auto" : pickAllowed(storedModel, SCREENSHOT_MODEL_CHOICES, "auto"),
    mode: pickAllowed(ownField(record, "mode"), ["general", "leetcode", "acm"] as const, "general"),
    captureMode: pickAllowed(ownField(record, "captureMode"), ["full", "region"] as const, "full"),
  };
  if (typeof displayId === "number" && Number.isSafeInteger(displayId) && displayId >= 0) {
    preferences.displayId = displayId;
  }
  return preferences;
}

/** The stored form of the capture preferences; an absent display is left out. */
export function storedCapturePreferences(preferences: CapturePreferences): CapturePreferences {
  const stored: CapturePreferences = {
    programmingLanguage: preferences.programmingLanguage,
    modelChoice: preferences.modelChoice,
    mode: preferences.mode,
    captureMode: preferences.captureMode,
  };
  if (preferences.displayId !== undefined) stored.displayId = preferences.displayId;
  return stored;
}

/** Hotwords as the editor and the relay address use them (limits in code points). */
export function normalizeHotwords(hotwords: readonly string[]): string[] {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const entry of hotwords) {
    const word = String(entry).trim();
    if (!word || seen.has(word)) continue;
    seen.add(word);
    if (Array.from(word).length > MAX_HOTWORD_LENGTH) continue;
    kept.push(word);
    if (kept.length === MAX_HOTWORDS) break;
  }
  return kept;
}
