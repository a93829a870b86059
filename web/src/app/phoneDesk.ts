// The root's side of the phone's commands: the desk that the command handler reads and
// drives, built from what the root holds. The root hands over a fresh view on every render;
// the handler reads it through a reference when a command arrives, so a command sees the
// state of that moment (a quit or a sign-out begun in the same tick included). The root's
// actions report their outcome as the failure's text (empty when done), which the desk
// turns into a thrown error: a failed start, capture, solve or answer is never "dispatched".
import { useCallback, useRef } from "react";
import type { Language } from "../i18n/languages";
import type { UiLanguage } from "../i18n/uiLanguage";
import type { ProgrammingLanguage, ScreenshotModelChoice, VoiceModelChoice } from "../prefs/catalogues";
import type { AnswerPreferences, SolveMode } from "../prefs/preferences";
import { handlePhoneCommand, type PhoneCommandInput, type PhoneDesk } from "./phoneCommands";

/** The failure's text of an action, empty when it did what was asked. */
export type Outcome = Promise<string>;

/** What the root holds at one render, as the phone's commands need it. */
export interface PhoneRootView {
  /** The quit guard (a reference, set by Quit before anything renders). */
  quitGuard: { readonly current: boolean };
  /** Set from the first step of a sign-out until it ends. */
  signingOut: { readonly current: boolean };
  busyText: string;
  recording: boolean;
  uiLanguage: UiLanguage;
  budget: { canStart: boolean; loading: boolean; lowBalance: boolean };
  screenshotCount: number;
  currentQuestion: string | undefined;
  models: { voice: readonly { value: string }[]; screenshot: readonly { value: string }[] };
  /** answerSource "live" and the settings closed. */
  showLive: () => void;
  /** answerSource "screenshot" and the settings closed. */
  showScreenshot: () => void;
  openBudget: () => void;
  startCapture: () => Outcome;
  stopCapture: () => Promise<unknown>;
  answerCurrentQuestion: () => Outcome;
  /** The solver's capture of a whole display. */
  captureFullScreen: () => Outcome;
  solve: () => Outcome;
  removeLastScreenshot: () => void;
  setPreferences: (update: (previous: AnswerPreferences) => AnswerPreferences) => void;
  setSolveMode: (mode: SolveMode) => void;
  setProgrammingLanguage: (language: ProgrammingLanguage) => void;
  setScreenshotModel: (choice: ScreenshotModelChoice) => void;
}

async function succeed(outcome: Outcome): Promise<void> {
  const failure = await outcome;
  if (failure) throw new Error(failure);
}

/** The desk over the latest view that `read` gives. */
export function phoneDesk(read: () => PhoneRootView): PhoneDesk {
  const prefer = (change: Partial<AnswerPreferences>) => read().setPreferences((previous) => ({ ...previous, ...change }));
  return {
    state: () => {
      const view = read();
      return {
        quitting: view.quitGuard.current,
        signingOut: view.signingOut.current,
        busy: view.busyText !== "",
        recording: view.recording,
        uiLanguage: view.uiLanguage,
        budget: view.budget,
        screenshotCount: view.screenshotCount,
        hasQuestion: Boolean(view.currentQuestion),
        voiceOptions: view.models.voice.map((option) => option.value),
        screenshotOptions: view.models.screenshot.map((option) => option.value),
      };
    },
    startRecording: () => {
      read().showLive();
      return succeed(read().startCapture());
    },
    stopRecording: async () => {
      await read().stopCapture();
    },
    openBudget: () => read().openBudget(),
    capture: () => {
      read().showScreenshot();
      return succeed(read().captureFullScreen());
    },
    deleteLastScreenshot: () => read().removeLastScreenshot(),
    solve: () => {
      read().showScreenshot();
      return succeed(read().solve());
    },
    answer: () => {
      read().showLive();
      return succeed(read().answerCurrentQuestion());
    },
    setConcise: (concise) => prefer({ responseLength: concise ? "short" : "balanced" }),
    setUseKnowledge: (useKnowledge) => prefer({ useKnowledge }),
    setAnswerLanguage: (language: Language) => prefer({ language }),
    setSolveMode: (mode) => read().setSolveMode(mode),
    setProgrammingLanguage: (language) => read().setProgrammingLanguage(language),
    setScreenshotModel: (choice) => read().setScreenshotModel(choice),
    setVoiceModel: (choice: VoiceModelChoice) => prefer({ modelChoice: choice }),
  };
}

/**
 * The device link's command handler for the root: stable across renders, always acting on
 * the view of the latest render.
 */
export function usePhoneCommands(view: PhoneRootView): (command: PhoneCommandInput) => Promise<void> {
  const latest = useRef(view);
  latest.current = view;
  const desk = useRef<PhoneDesk | null>(null);
  desk.current ??= phoneDesk(() => latest.current);
  return useCallback((command: PhoneCommandInput) => handlePhoneCommand(command, desk.current!), []);
}
