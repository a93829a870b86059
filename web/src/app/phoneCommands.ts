// The desktop's side of a linked phone's commands. The device link hands over each command
// it accepted; the handler checks, in this order, that the application is not quitting or
// signing out, that the desktop is not busy with an action that would collide, and then runs
// the action from a typed table. A normal return reports "dispatched" to the phone; a thrown
// error's message reports "rejected". The desk (state read at call time, and the root's
// actions, the long ones resolving with their outcome) is injected, so the handler is a plain
// function. A long action is "dispatched" only once it has done what was asked: a failure
// sends the desktop's own text, and an action cut short (a start ended by a stop, say) its
// own refusal, never a success.
import { isLanguage, type Language } from "../i18n/languages";
import { localize, type UiLanguage } from "../i18n/uiLanguage";
import type { ActionOutcome } from "../interview/actionOutcome";
import {
  PROGRAMMING_LANGUAGES,
  SCREENSHOT_MODEL_CHOICES,
  VOICE_MODEL_CHOICES,
  type ProgrammingLanguage,
  type ScreenshotModelChoice,
  type VoiceModelChoice,
} from "../prefs/catalogues";
import type { SolveMode } from "../prefs/preferences";

/** A command as the device link passes it on. */
export interface PhoneCommandInput {
  action: string;
  value?: unknown;
}

/** What the handler reads of the desktop, at the moment a command arrives. */
export interface PhoneDeskState {
  /** The quit guard is set (read from its reference, so a quit in the same tick counts). */
  quitting: boolean;
  signingOut: boolean;
  /** The busy text is not empty. */
  busy: boolean;
  recording: boolean;
  uiLanguage: UiLanguage;
  budget: { canStart: boolean; loading: boolean; lowBalance: boolean };
  screenshotCount: number;
  /** The latest interviewer question is known. */
  hasQuestion: boolean;
  /** Values of the service's current model options. */
  voiceOptions: readonly string[];
  screenshotOptions: readonly string[];
}

/** The root's actions as the phone drives them; the long ones resolve with their outcome. */
export interface PhoneDeskActions {
  /** Answer source "live", settings closed, the recording started (awaited). */
  startRecording: () => Promise<ActionOutcome>;
  stopRecording: () => Promise<void>;
  openBudget: () => void;
  /** Answer source "screenshot", settings closed, a whole display captured (awaited). */
  capture: () => Promise<ActionOutcome>;
  deleteLastScreenshot: () => void;
  /** Answer source "screenshot", settings closed, the queue solved (awaited). */
  solve: () => Promise<ActionOutcome>;
  /** Answer source "live", settings closed, the current question answered to its end (awaited). */
  answer: () => Promise<ActionOutcome>;
  setConcise: (concise: boolean) => void;
  setUseKnowledge: (use: boolean) => void;
  setAnswerLanguage: (language: Language) => void;
  setSolveMode: (mode: SolveMode) => void;
  setProgrammingLanguage: (language: ProgrammingLanguage) => void;
  setScreenshotModel: (choice: ScreenshotModelChoice) => void;
  setVoiceModel: (choice: VoiceModelChoice) => void;
}

export interface PhoneDesk extends PhoneDeskActions {
  state: () => PhoneDeskState;
}

export type PhoneActionName =
  | "record-start"
  | "record-stop"
  | "capture"
  | "delete-screenshot"
  | "solve"
  | "answer"
  | "concise"
  | "knowledge"
  | "language"
  | "mode"
  | "programming-language"
  | "screenshot-model"
  | "voice-model";

/** Actions that would collide with the work behind a busy text. */
const BUSY_ACTIONS: ReadonlySet<string> = new Set<PhoneActionName>(["capture", "delete-screenshot", "solve", "answer"]);

const SOLVE_MODES: readonly SolveMode[] = ["general", "leetcode", "acm"];

// The refusal texts are bilingual keys of the text table: in Chinese the whole key shows, in
// English its English row.
const refuse = (text: string): never => {
  throw new Error(text);
};

const busyText = () => localize("客户端正在处理，请稍后重试 / Desktop is busy");
/** A start that a stop (the phone's or the user's) ended before the recording ran. */
const startCutShortText = () => localize("录音在开始前已停止 / Recording stopped before it started");
/** A capture, solve or answer that a stop, a reset or a sign-out ended before it finished. */
const actionCutShortText = () => localize("操作在完成前已停止 / Stopped before it finished");

/** Returns when the action did what was asked; otherwise throws the text the phone shows. */
function settle(outcome: ActionOutcome, cutShort: () => string): void {
  switch (outcome.kind) {
    case "done":
      return;
    case "failed":
      return refuse(outcome.error);
    case "cancelled":
      return refuse(cutShort());
    case "skipped":
      // Other work of the same kind took the action in the same moment.
      return refuse(busyText());
  }
}

/** Confirmation the phone shows when the credit estimate does not allow a start. */
export function budgetConfirmationText(uiLanguage: UiLanguage): string {
  return uiLanguage === "zh"
    ? "请在客户端确认面试积分预估后开始录音。"
    : "Confirm the interview budget on your desktop to start recording.";
}

/** Refusal while the desktop signs out: the link is being stopped, nothing more runs. */
export function signingOutText(uiLanguage: UiLanguage): string {
  return uiLanguage === "zh" ? "正在退出登录，请稍后重试。" : "Signing out. Please try again shortly.";
}

const isBoolean = (value: unknown): value is boolean => typeof value === "boolean";
const oneOf = <T extends string>(value: unknown, list: readonly T[]): value is T =>
  typeof value === "string" && (list as readonly string[]).includes(value);

type PhoneActionRun = (value: unknown, desk: PhoneDesk, state: PhoneDeskState) => Promise<void> | void;

// Looked up with Map.get: an action such as "constructor" or "__proto__" finds nothing.
const PHONE_ACTIONS: ReadonlyMap<PhoneActionName, PhoneActionRun> = new Map<PhoneActionName, PhoneActionRun>([
  [
    "record-start",
    async (_value, desk, state) => {
      if (state.recording) return;
      const { canStart, loading, lowBalance } = state.budget;
      if (canStart && !loading && !lowBalance) return settle(await desk.startRecording(), startCutShortText);
      desk.openBudget();
      refuse(budgetConfirmationText(state.uiLanguage));
    },
  ],
  [
    "record-stop",
    async (_value, desk, state) => {
      if (state.recording) await desk.stopRecording();
    },
  ],
  ["capture", async (_value, desk) => settle(await desk.capture(), actionCutShortText)],
  [
    "delete-screenshot",
    (_value, desk, state) => {
      if (state.screenshotCount === 0) refuse(localize("没有可删除的截图 / No screenshots"));
      desk.deleteLastScreenshot();
    },
  ],
  [
    "solve",
    async (_value, desk, state) => {
      if (state.screenshotCount === 0) refuse(localize("请先截图 / Capture a screenshot first"));
      settle(await desk.solve(), actionCutShortText);
    },
  ],
  [
    "answer",
    async (_value, desk, state) => {
      if (!state.hasQuestion || !state.recording) {
        refuse(localize("请先开始录音并识别问题 / Start recording and capture a question first"));
      }
      settle(await desk.answer(), actionCutShortText);
    },
  ],
  [
    "concise",
    (value, desk) => {
      if (isBoolean(value)) desk.setConcise(value);
    },
  ],
  [
    "knowledge",
    (value, desk) => {
      if (isBoolean(value)) desk.setUseKnowledge(value);
    },
  ],
  [
    "language",
    (value, desk) => {
      if (isLanguage(value)) desk.setAnswerLanguage(value);
    },
  ],
  [
    "mode",
    (value, desk) => {
      if (oneOf(value, SOLVE_MODES)) desk.setSolveMode(value);
    },
  ],
  [
    "programming-language",
    (value, desk) => {
      if (oneOf(value, PROGRAMMING_LANGUAGES)) desk.setProgrammingLanguage(value);
    },
  ],
  [
    "screenshot-model",
    (value, desk, state) => {
      if (!oneOf(value, SCREENSHOT_MODEL_CHOICES) || !state.screenshotOptions.includes(value)) {
        refuse(localize("模型不可用 / Model unavailable"));
      }
      desk.setScreenshotModel(value as ScreenshotModelChoice);
    },
  ],
  [
    "voice-model",
    (value, desk, state) => {
      if (!oneOf(value, VOICE_MODEL_CHOICES) || !state.voiceOptions.includes(value)) {
        refuse(localize("模型不可用 / Model unavailable"));
      }
      desk.setVoiceModel(value as VoiceModelChoice);
    },
  ],
]);

/** Runs one phone command; resolves when done, rejects with the text the phone shows. */
export async function handlePhoneCommand(command: PhoneCommandInput, desk: PhoneDesk): Promise<void> {
  const state = desk.state();
  if (state.quitting) refuse(localize("应用正在退出 / App is quitting"));
  if (state.signingOut) refuse(signingOutText(state.uiLanguage));
  if (state.busy && BUSY_ACTIONS.has(command.action)) refuse(busyText());
  const run = typeof command.action === "string" ? PHONE_ACTIONS.get(command.action as PhoneActionName) : undefined;
  // Any other action: nothing to do, reported as done.
  if (run) await run(command.value, desk, state);
}
