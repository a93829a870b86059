// The desktop's state as the root gathers it on every render for a linked phone. The device
// link checks and trims it before anything is sent; this only collects it.
import type { ModelOption } from "../account/accountApi";
import type { AnswerPreferences } from "../prefs/preferences";

export interface LinkDesktopSources {
  recording: boolean;
  busyText: string;
  screenshotCount: number;
  liveError: string;
  solverError: string;
  preferences: Pick<AnswerPreferences, "responseLength" | "useKnowledge" | "language" | "modelChoice">;
  solver: { mode: string; programmingLanguage: string; modelChoice: string };
  models: { voice: readonly ModelOption[]; screenshot: readonly ModelOption[] };
}

export interface LinkDesktopState {
  recording: boolean;
  busy: boolean;
  screenshotCount: number;
  error: string;
  concise: boolean;
  knowledge: boolean;
  language: string;
  mode: string;
  programmingLanguage: string;
  voiceOptions: readonly ModelOption[];
  screenshotOptions: readonly ModelOption[];
  screenshotChoice: string;
  screenshotModel?: string;
  voiceModel: string;
}

export function linkDesktopState(sources: LinkDesktopSources): LinkDesktopState {
  const { preferences, solver, models } = sources;
  const screenshotModel = models.screenshot.find((option) => option.value === solver.modelChoice)?.label;
  return {
    recording: sources.recording,
    busy: sources.busyText !== "",
    screenshotCount: sources.screenshotCount,
    error: sources.liveError || sources.solverError,
    concise: preferences.responseLength === "short",
    knowledge: preferences.useKnowledge !== false,
    language: preferences.language,
    mode: solver.mode,
    programmingLanguage: solver.programmingLanguage,
    voiceOptions: models.voice,
    screenshotOptions: models.screenshot,
    screenshotChoice: solver.modelChoice,
    ...(screenshotModel === undefined ? {} : { screenshotModel }),
    voiceModel: preferences.modelChoice || "auto",
  };
}
