// The desktop's state as the root gathers it on every render for a linked phone. The device
// link checks and trims it before anything is sent; this only collects it.
import type { ModelOption } from "../account/accountApi";
import type { DesktopState } from "../link/linkProtocol";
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

export function linkDesktopState(sources: LinkDesktopSources): DesktopState {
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
    voiceOptions: [...models.voice],
    screenshotOptions: [...models.screenshot],
    screenshotChoice: solver.modelChoice,
    ...(screenshotModel === undefined ? {} : { screenshotModel }),
    voiceModel: preferences.modelChoice || "auto",
  };
}
