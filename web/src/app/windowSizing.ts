// The main window's size for what the root shows: the toolbar alone, the queued screenshots,
// and one panel (the screen-recording permission panel, a settings page or the answer area).
import {
  DEFAULT_FLOATING_HEIGHT,
  QUEUE_HEIGHT,
  answerPanelHeight,
  type AnswerPanelState,
  type LayoutSize,
} from "../overlay/geometry";
import type { SettingsPageKey } from "../overlay/settingsTitles";

/** Room per queued screenshot in the strip, and its ends. */
export const SCREENSHOT_THUMB_WIDTH = 144;
export const SCREENSHOT_STRIP_ENDS = 16;
export const BUDGET_NOTICE_HEIGHT = 110;
export const PERMISSION_PANEL_HEIGHT = 200;
/** Horizontal room around the toolbar and the content panel. */
export const WINDOW_GUTTER = 32;

/** What shows: the answer area's part (`AnswerPanelState`) and the rest of the overlay. */
export interface WindowSizingInputs extends AnswerPanelState {
  signedIn: boolean;
  permissionPanel: boolean;
  settingsOpen: boolean;
  settingsPage: SettingsPageKey;
  /** The settings home's measured height. */
  settingsHomeHeight: number;
  budgetWarning: boolean;
  toolbarWidth: number;
  screenshots: number;
}

export interface WindowSizing {
  floating: boolean;
  height: number;
  width: number;
  content: LayoutSize | undefined;
}

function settingsPageHeight(page: SettingsPageKey, homeHeight: number, warning: boolean): number {
  switch (page) {
    case "main":
      return homeHeight + (warning ? BUDGET_NOTICE_HEIGHT : 0);
    case "pair":
      return 270;
    case "budget":
      return 470;
    default:
      return 620;
  }
}

function settingsPageWidth(page: SettingsPageKey): { window: number; content: number } {
  if (page === "main") return { window: 320, content: 288 };
  if (page === "pair") return { window: 432, content: 400 };
  return { window: 512, content: 480 };
}

/** The panel's height, undefined when no panel shows. */
export function contentHeight(inputs: WindowSizingInputs): number | undefined {
  if (inputs.permissionPanel) return PERMISSION_PANEL_HEIGHT;
  if (inputs.settingsOpen) return settingsPageHeight(inputs.settingsPage, inputs.settingsHomeHeight, inputs.budgetWarning);
  const answer = answerPanelHeight(inputs) ?? (inputs.budgetWarning ? 90 : 0);
  const total = answer + (inputs.budgetWarning ? BUDGET_NOTICE_HEIGHT : 0);
  return total === 0 ? undefined : total;
}

export function windowSizing(inputs: WindowSizingInputs): WindowSizing {
  const panel = contentHeight(inputs);
  let pageWidth = 0;
  if (inputs.settingsOpen) pageWidth = settingsPageWidth(inputs.settingsPage).window;
  else if (inputs.answer) pageWidth = inputs.screenshotAnswer ? 800 : 760;
  const width = Math.max(
    inputs.toolbarWidth + WINDOW_GUTTER,
    SCREENSHOT_THUMB_WIDTH * inputs.screenshots + SCREENSHOT_STRIP_ENDS,
    pageWidth,
  );
  const height = DEFAULT_FLOATING_HEIGHT + (inputs.screenshots > 0 ? QUEUE_HEIGHT : 0) + (panel ?? 0);
  let content: LayoutSize | undefined;
  if (panel !== undefined) {
    const contentWidth = inputs.permissionPanel
      ? 320
      : inputs.settingsOpen
        ? settingsPageWidth(inputs.settingsPage).content
        : width - WINDOW_GUTTER;
    content = { width: contentWidth, height: panel };
  }
  return { floating: inputs.signedIn, height, width, content };
}
