// The parts of the hooks' results that the settings pages read and edit. Each page takes only
// what it uses, so a page renders with a small stand-in in tests.
import type { ModelOptionsState } from "../account/useModelOptions";
import type { AnswerPreferences } from "../prefs/preferences";
import type { ScreenshotSolver } from "../screenshot/useScreenshotSolver";
import type { FloatingControls } from "../overlay/useFloatingControls";
import type { SettingsPageKey } from "../overlay/settingsTitles";
import type { UpdateState } from "../update/updateState";

export type SettingsFloating = Pick<
  FloatingControls,
  | "preferences"
  | "setPreferences"
  | "bindings"
  | "saveBindings"
  | "setEditingShortcuts"
  | "shortcutsPaused"
  | "passthrough"
  | "shortcutsReady"
  | "error"
  | "togglePassthrough"
>;

export type SettingsSolver = Pick<
  ScreenshotSolver,
  | "displays"
  | "displayId"
  | "setDisplayId"
  | "programmingLanguage"
  | "setProgrammingLanguage"
  | "mode"
  | "setMode"
  | "captureMode"
  | "setCaptureMode"
  | "modelChoice"
  | "setModelChoice"
  | "question"
  | "setQuestion"
>;

export type SettingsModels = Pick<ModelOptionsState, "voice" | "screenshot" | "loading" | "error" | "refresh">;

/** The answer preferences' setter: takes an updater of the previous record. */
export type PreferencesChange = (update: (previous: AnswerPreferences) => AnswerPreferences) => void;

export type PageChange = (key: SettingsPageKey) => void;

/** The updater's state with the widget's two actions. */
export interface SettingsUpdate extends UpdateState {
  onCheck: () => void;
  onInstall: () => void;
}
