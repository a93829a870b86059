// The root's side of the phone's commands: the desk that the command handler reads and
// drives, built from what the root holds. The root hands over a fresh view on every render;
// the handler reads it through a reference when a command arrives, so a command sees the
// state of that moment (a quit, a sign-out or a recording's start or stop begun in the
// same tick included). The hooks'
// start, capture, solve and answer resolve with their own outcome, which the desk hands to
// the handler as it came: a failed one is never "dispatched".
import { useCallback, useRef } from "react";
import type { Language } from "../i18n/languages";
import type { UiLanguage } from "../i18n/uiLanguage";
import type { ActionOutcome } from "../interview/actionOutcome";
import type { ProgrammingLanguage, ScreenshotModelChoice, VoiceModelChoice } from "../prefs/catalogues";
import type { AnswerPreferences, SolveMode } from "../prefs/preferences";
import { handlePhoneCommand, type PhoneCommandInput, type PhoneDesk } from "./phoneCommands";

/** What the root holds at one render, as the phone's commands need it. */
export interface PhoneRootView {
  /** The quit guard (a reference, set by Quit before anything renders). */
  quitGuard: { readonly current: boolean };
  /** Set from the first step of a sign-out until it ends. */
  signingOut: { readonly current: boolean };
  busyText: string;
  /** Whether a recording runs or is being started now, not as last rendered. */
  isRecording: () => boolean;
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
  startCapture: () => Promise<ActionOutcome>;
  stopCapture: () => Promise<unknown>;
  answerCurrentQuestion: () => Promise<ActionOutcome>;
  /** The solver's capture of a whole display. */
  captureFullScreen: () => Promise<ActionOutcome>;
  solve: () => Promise<ActionOutcome>;
  removeLastScreenshot: () => void;
  setPreferences: (update: (previous: AnswerPreferences) => AnswerPreferences) => void;
  setSolveMode: (mode: SolveMode) => void;
  setProgrammingLanguage: (language: ProgrammingLanguage) => void;
  setScreenshotModel: (choice: ScreenshotModelChoice) => void;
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
        recording: view.isRecording(),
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
      return read().startCapture();
    },
    stopRecording: async () => {
      await read().stopCapture();
    },
    openBudget: () => read().openBudget(),
    capture: () => {
      read().showScreenshot();
      return read().captureFullScreen();
    },
    deleteLastScreenshot: () => read().removeLastScreenshot(),
    solve: () => {
      read().showScreenshot();
      return read().solve();
    },
    answer: () => {
      read().showLive();
      return read().answerCurrentQuestion();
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
