// What travels over the phone link's data channel, without the channel: the snapshot of the
// desktop and its parts, the phone's commands and their receipts, the link token and the
// phone page's address. Lengths are UTF-16 code units throughout.
import { LANGUAGES } from "../i18n/languages";
import { PROGRAMMING_LANGUAGES, SCREENSHOT_MODEL_CHOICES, VOICE_MODEL_CHOICES } from "../prefs/catalogues";

export const DATA_CHANNEL_LABEL = "cvn-live-view";
export const DISCONNECT_MESSAGE = '{"type":"disconnect"}';

export const MAX_COMMAND_CHARACTERS = 1024;
export const MAX_RECEIPT_MESSAGE = 500;
export const MAX_SNAPSHOT_CHARACTERS = 140_000;
export const MAX_SPLIT_CHARACTERS = 150_000;
export const SNAPSHOT_PART_CHARACTERS = 3000;
export const MAX_ANSWER_CHARACTERS = 60_000;
export const MAX_TRANSCRIPT_LINES = 40;
export const MAX_LINE_CHARACTERS = 1000;
const MAX_LABEL_CHARACTERS = 100;
const MAX_ERROR_CHARACTERS = 1000;
const MAX_SCREENSHOT_OPTIONS = 3;
const MAX_VOICE_OPTIONS = 9;

/** Sent as it stands in both interface languages: the phone shows it as it comes. */
export const BUSY_RECEIPT_MESSAGE = "另一项操作正在执行，请稍后重试。 / Another operation is running.";

export const SOLVER_MODES = ["general", "leetcode", "acm"] as const;

/** Actions without a value: the command object holds the key action alone. */
export const PLAIN_ACTIONS = ["record-start", "record-stop", "capture", "delete-screenshot", "solve", "answer"] as const;

const BOOLEANS = [true, false] as const;

/** Actions with a value, and the values each accepts (compared exactly). */
export const VALUE_ACTIONS: Readonly<Record<string, readonly unknown[]>> = Object.freeze({
  transcript: BOOLEANS,
  concise: BOOLEANS,
  knowledge: BOOLEANS,
  language: LANGUAGES,
  mode: SOLVER_MODES,
  "programming-language": PROGRAMMING_LANGUAGES,
  "voice-model": VOICE_MODEL_CHOICES,
  "screenshot-model": SCREENSHOT_MODEL_CHOICES,
});

export type PhoneAction = { action: string } | { action: string; value: unknown };

export interface PhoneCommand {
  type: "command";
  sequence: number;
  command: PhoneAction;
}

export interface CommandReceipt {
  type: "command-receipt";
  sequence: number;
  status: "dispatched" | "rejected";
  message: string;
}

export interface ModelChoiceOption {
  value: string;
  label: string;
}

export interface DesktopState {
  screenshotModel?: string;
  screenshotChoice?: string;
  screenshotOptions?: ModelChoiceOption[];
  voiceOptions?: ModelChoiceOption[];
  recording: boolean;
  busy: boolean;
  screenshotCount: number;
  error: string;
  concise: boolean;
  knowledge: boolean;
  language: string;
  mode: string;
  programmingLanguage: string;
  voiceModel: string;
}

/** A transcript segment as the link reads it. */
export interface LinkSegment {
  source: string;
  text: string;
}

export interface LinkSnapshot {
  desktop?: DesktopState;
  answer: string;
  source: "live" | "screenshot";
  syncTranscript: boolean;
  transcript: LinkSegment[];
}

type Fields = Record<string, unknown>;

function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Own fields only, so "__proto__" or "constructor" never come from a prototype.
function own(fields: Fields, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(fields, key) ? fields[key] : undefined;
}

const oneOf = (value: unknown, allowed: readonly unknown[]) => allowed.includes(value);

/** The phone's command with only its accepted keys, or null for anything else. */
export function parsePhoneCommand(text: unknown): PhoneCommand | null {
  if (typeof text !== "string" || text.length > MAX_COMMAND_CHARACTERS) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || own(value, "type") !== "command") return null;
  const sequence = own(value, "sequence");
  if (typeof sequence !== "number" || !Number.isSafeInteger(sequence) || sequence < 1) return null;
  const command = own(value, "command");
  if (!isRecord(command)) return null;
  const keys = Object.keys(command);
  const action = own(command, "action");
  if (typeof action !== "string") return null;
  if (keys.length === 1 && oneOf(action, PLAIN_ACTIONS)) return { type: "command", sequence, command: { action } };
  if (keys.length !== 2 || !keys.includes("value") || !Object.prototype.hasOwnProperty.call(VALUE_ACTIONS, action)) return null;
  const commandValue = own(command, "value");
  if (!oneOf(commandValue, VALUE_ACTIONS[action])) return null;
  return { type: "command", sequence, command: { action, value: commandValue } };
}

function failureMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/**
 * The commands of one link: a command runs at most once (sequences only grow), and while
 * one runs every other but "record-stop" is refused at once.
 */
export class PhoneCommandReceiver {
  #highest = 0;
  #running = 0;

  async receive(text: unknown, run: (command: PhoneAction) => Promise<void> | void, isCurrent: () => boolean): Promise<CommandReceipt | null> {
    const parsed = parsePhoneCommand(text);
    if (!parsed || parsed.sequence <= this.#highest || !isCurrent()) return null;
    const { sequence, command } = parsed;
    this.#highest = sequence;
    if (this.#running > 0 && command.action !== "record-stop") {
      return { type: "command-receipt", sequence, status: "rejected", message: BUSY_RECEIPT_MESSAGE };
    }
    this.#running += 1;
    let receipt: CommandReceipt;
    try {
      await run(command);
      receipt = { type: "command-receipt", sequence, status: "dispatched", message: "" };
    } catch (failure) {
      receipt = { type: "command-receipt", sequence, status: "rejected", message: failureMessage(failure).slice(0, MAX_RECEIPT_MESSAGE) };
    } finally {
      this.#running -= 1;
    }
    return isCurrent() ? receipt : null;
  }
}

function options(value: unknown, allowed: readonly string[], limit: number): ModelChoiceOption[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value
    .filter((entry): entry is Fields => isRecord(entry) && oneOf(own(entry, "value"), allowed) && typeof own(entry, "label") === "string")
    .slice(0, limit)
    .map((entry) => ({ value: own(entry, "value") as string, label: (own(entry, "label") as string).slice(0, MAX_LABEL_CHARACTERS) }));
}

/** The desktop's state as the phone may see it, or undefined when it is not well formed. */
export function sanitizeDesktopState(raw: unknown): DesktopState | undefined {
  if (!isRecord(raw)) return undefined;
  const field = (key: string) => own(raw, key);
  const booleans = ["recording", "busy", "concise", "knowledge"].every((key) => typeof field(key) === "boolean");
  const count = field("screenshotCount");
  // A state without an error has the empty one.
  const error = field("error") ?? "";
  if (
    !booleans ||
    typeof count !== "number" ||
    !Number.isInteger(count) ||
    count < 0 ||
    count > 5 ||
    typeof error !== "string" ||
    !oneOf(field("language"), LANGUAGES) ||
    !oneOf(field("mode"), SOLVER_MODES) ||
    !oneOf(field("programmingLanguage"), PROGRAMMING_LANGUAGES) ||
    !oneOf(field("voiceModel"), VOICE_MODEL_CHOICES)
  ) {
    return undefined;
  }
  const state: DesktopState = {} as DesktopState;
  const screenshotModel = field("screenshotModel");
  if (typeof screenshotModel === "string") state.screenshotModel = screenshotModel.slice(0, MAX_LABEL_CHARACTERS);
  const screenshotChoice = field("screenshotChoice");
  if (oneOf(screenshotChoice, SCREENSHOT_MODEL_CHOICES)) state.screenshotChoice = screenshotChoice as string;
  const screenshotOptions = options(field("screenshotOptions"), SCREENSHOT_MODEL_CHOICES, MAX_SCREENSHOT_OPTIONS);
  if (screenshotOptions) state.screenshotOptions = screenshotOptions;
  const voiceOptions = options(field("voiceOptions"), VOICE_MODEL_CHOICES, MAX_VOICE_OPTIONS);
  if (voiceOptions) state.voiceOptions = voiceOptions;
  return Object.assign(state, {
    recording: field("recording") as boolean,
    busy: field("busy") as boolean,
    screenshotCount: count,
    error: error.slice(0, MAX_ERROR_CHARACTERS),
    concise: field("concise") as boolean,
    knowledge: field("knowledge") as boolean,
    language: field("language") as string,
    mode: field("mode") as string,
    programmingLanguage: field("programmingLanguage") as string,
    voiceModel: field("voiceModel") as string,
  });
}

export interface SnapshotInputs {
  answer: string;
  source: string;
  syncTranscript: boolean;
  segments: readonly LinkSegment[];
  desktopState: unknown;
}

/** The snapshot, held to MAX_SNAPSHOT_CHARACTERS of JSON: oldest lines go first, then the answer shrinks. */
export function buildLinkSnapshot({ answer, source, syncTranscript, segments, desktopState }: SnapshotInputs): LinkSnapshot {
  const desktop = sanitizeDesktopState(desktopState);
  const lines = syncTranscript
    ? segments
        .filter((segment) => (segment?.source === "microphone" || segment?.source === "system") && typeof segment.text === "string")
        .slice(-MAX_TRANSCRIPT_LINES)
        .map((segment) => ({ source: segment.source, text: segment.text.slice(0, MAX_LINE_CHARACTERS) }))
    : [];
  const snapshot: LinkSnapshot = {
    ...(desktop ? { desktop } : {}),
    answer: String(answer ?? "").slice(0, MAX_ANSWER_CHARACTERS),
    source: source === "screenshot" ? "screenshot" : "live",
    syncTranscript,
    transcript: lines,
  };
  while (JSON.stringify(snapshot).length > MAX_SNAPSHOT_CHARACTERS) {
    if (snapshot.transcript.length > 0) snapshot.transcript.shift();
    else snapshot.answer = snapshot.answer.slice(0, Math.floor(0.75 * snapshot.answer.length));
  }
  return snapshot;
}

/** The part messages of one revision of a snapshot's JSON text. */
export function splitSnapshotText(text: string, revision: number): string[] {
  if (text.length > MAX_SPLIT_CHARACTERS) throw new Error("Snapshot too large");
  const total = Math.ceil(text.length / SNAPSHOT_PART_CHARACTERS);
  return Array.from({ length: total }, (_, part) =>
    // A piece may end inside a surrogate pair; JSON.stringify escapes the lone half, so the
    // phone's joined pieces make the pair again.
    JSON.stringify({
      type: "snapshot-part",
      revision,
      part,
      total,
      text: text.slice(SNAPSHOT_PART_CHARACTERS * part, SNAPSHOT_PART_CHARACTERS * (part + 1)),
    }),
  );
}

export function splitSnapshot(snapshot: LinkSnapshot, revision: number): string[] {
  return splitSnapshotText(JSON.stringify(snapshot), revision);
}

/** 32 random bytes as 64 lower-case hexadecimal digits; made anew for every link. */
export function createLinkToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** The phone page's address: id and token travel in the fragment, which no browser sends. */
export function phoneLinkUrl(origin: string, language: string, id: string, token: string): string {
  return `${origin}/${language}/desktop/link#${new URLSearchParams({ id, token }).toString()}`;
}

/** The reader-scroll message of the counter's next value. */
export function readerScrollMessage(direction: 1 | -1, sequence: number): string {
  return JSON.stringify({ type: "reader-scroll", direction, sequence });
}
