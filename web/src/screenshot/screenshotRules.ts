// The screenshot solver's arithmetic: the queue of at most five images and its selection, the
// display list and which display to use, the decoded size of a data URL, the crop rectangle
// and the solve request with its size bound. Plain functions; the hook and the cropper call them.
import type { Language } from "../i18n/languages";
import type { ProgrammingLanguage, ScreenshotModelChoice } from "../prefs/catalogues";
import type { SolveMode } from "../prefs/preferences";

export const MAX_SCREENSHOTS = 5;

/** Largest decoded image the back end and the service accept. */
export const SCREENSHOT_MAX_BYTES = 2_000_000;
/** Largest request body, in UTF-8 bytes, that is sent. */
export const MAX_SOLVE_REQUEST_BYTES = 9_100_000;
/** How much of the answer a debug request carries, in UTF-16 code units. */
export const MAX_PREVIOUS_ANSWER = 24_000;

export interface ScreenshotImage {
  /** A random UUID made when the image enters the queue; a crop keeps it. */
  id: string;
  /** A data URL of a PNG or JPEG image. */
  data: string;
}

export interface QueueState {
  images: ScreenshotImage[];
  selected: number;
}

/** A new image goes behind the last four queued; it becomes the selected one. */
export function addToQueue(images: readonly ScreenshotImage[], image: ScreenshotImage): QueueState {
  const kept = images.slice(-(MAX_SCREENSHOTS - 1));
  return { images: [...kept, image], selected: Math.min(images.length, MAX_SCREENSHOTS - 1) };
}

/** Drops one image; an index outside the queue changes nothing (null). */
export function removeFromQueue(images: readonly ScreenshotImage[], selected: number, index: number): QueueState | null {
  if (!Number.isInteger(index) || index < 0 || index >= images.length) return null;
  const next = images.filter((_, position) => position !== index);
  const moved = selected > index ? selected - 1 : selected;
  return { images: next, selected: Math.max(0, Math.min(moved, next.length - 1)) };
}

/** Replaces the data of the image at `index`, keeping its id; null outside the queue. */
export function replaceInQueue(images: readonly ScreenshotImage[], index: number, data: string): ScreenshotImage[] | null {
  if (index < 0 || index >= images.length) return null;
  return images.map((image, position) => (position === index ? { id: image.id, data } : image));
}

export interface DisplayInfo {
  id: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}

const DISPLAY_NAMES: Readonly<Record<string, string>> = Object.freeze({
  "Built-in Retina Display": "内建视网膜显示器",
  "Built-in Display": "内建显示器",
});

/**
 * The display list as the page keeps it: entries the host answered in order, the two built-in
 * names in their Chinese source form. A reply that is not a list of displays is refused.
 */
export function readDisplays(reply: unknown): DisplayInfo[] {
  if (!Array.isArray(reply)) throw new Error("invalid display list");
  return reply.map((entry: unknown) => {
    const record = (entry ?? {}) as Partial<Record<keyof DisplayInfo, unknown>>;
    if (typeof record.id !== "number" || !Number.isSafeInteger(record.id)) throw new Error("invalid display list");
    const name = typeof record.name === "string" ? record.name : "";
    return {
      id: record.id,
      name: Object.hasOwn(DISPLAY_NAMES, name) ? DISPLAY_NAMES[name] : name,
      width: typeof record.width === "number" ? record.width : 0,
      height: typeof record.height === "number" ? record.height : 0,
      primary: record.primary === true,
    };
  });
}

/** The display to capture after a new list: the current one if listed, else primary, else first. */
export function chooseDisplay(displays: readonly DisplayInfo[], current: number | undefined): number | undefined {
  if (current !== undefined && displays.some((display) => display.id === current)) return current;
  return (displays.find((display) => display.primary) ?? displays[0])?.id;
}

/** Decoded bytes of a base64 data URL, as the size bound counts them. */
export function estimateDataUrlBytes(url: string): number {
  return Math.ceil((url.length - url.indexOf(",") - 1) * 3 / 4);
}

export interface ScreenshotSolveRequest {
  images: string[];
  question: string;
  programmingLanguage: ProgrammingLanguage;
  mode: SolveMode;
  language: Language;
  intent: "solve" | "debug";
  modelChoice: ScreenshotModelChoice;
  previousAnswer: string;
}

export type SolveIntent = ScreenshotSolveRequest["intent"];

/**
 * The answer a debug request carries: its first 24,000 code units, less a high surrogate
 * whose low half the cut left behind (a lone half is not text the service can read).
 */
export function previousAnswerFor(intent: SolveIntent, answer: string): string {
  if (intent !== "debug") return "";
  let cut = answer.slice(0, MAX_PREVIOUS_ANSWER);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut;
}

export interface SolveRequestInput {
  images: readonly ScreenshotImage[];
  question: string;
  programmingLanguage: ProgrammingLanguage;
  mode: SolveMode;
  language: Language;
  intent: SolveIntent;
  modelChoice: ScreenshotModelChoice;
  answer: string;
}

/** The request body in its key order. */
export function buildSolveRequest(input: SolveRequestInput): ScreenshotSolveRequest {
  return {
    images: input.images.map((image) => image.data),
    question: input.question,
    programmingLanguage: input.programmingLanguage,
    mode: input.mode,
    language: input.language,
    intent: input.intent,
    modelChoice: input.modelChoice,
    previousAnswer: previousAnswerFor(input.intent, input.answer),
  };
}

const utf8 = new TextEncoder();

/** UTF-8 length of a text (JSON text never holds a lone surrogate, so this is exact for it). */
export function utf8Length(text: string): number {
  return utf8.encode(text).length;
}

/** The JSON body of a solve, or null when it exceeds the bound. */
export function solveRequestBody(request: ScreenshotSolveRequest): string | null {
  const body = JSON.stringify(request);
  return utf8Length(body) > MAX_SOLVE_REQUEST_BYTES ? null : body;
}

// ---- Crop rectangle (fractions of the shown image) ----

export interface Point {
  x: number;
  y: number;
}

export interface FractionRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Smallest side of a selection that can be kept, as a fraction of the image. */
export const MIN_CROP_FRACTION = 0.01;

const clampUnit = (value: number) => (Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0);

/** A client position as fractions of a box, each clamped to 0..1. */
export function fractionIn(box: { left: number; top: number; width: number; height: number }, clientX: number, clientY: number): Point {
  return {
    x: clampUnit(box.width > 0 ? (clientX - box.left) / box.width : 0),
    y: clampUnit(box.height > 0 ? (clientY - box.top) / box.height : 0),
  };
}

export function rectBetween(a: Point, b: Point): FractionRect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function canKeepCrop(rect: FractionRect | null): boolean {
  return rect !== null && rect.width >= MIN_CROP_FRACTION && rect.height >= MIN_CROP_FRACTION;
}

export interface PixelRect {
  sx: number;
  sy: number;
  width: number;
  height: number;
}

/** The source pixels of a crop: its canvas size and where it starts in the natural image. */
export function cropPixels(rect: FractionRect, naturalWidth: number, naturalHeight: number): PixelRect {
  return {
    sx: rect.x * naturalWidth,
    sy: rect.y * naturalHeight,
    width: Math.max(1, Math.round(rect.width * naturalWidth)),
    height: Math.max(1, Math.round(rect.height * naturalHeight)),
  };
}

/** The label of a programming language in a select. */
export function programmingLanguageLabel(language: string): string {
  return language === "Python" ? "Python 3" : language;
}
