// The overlay's stored look (theme, surface opacity, answer font size) and the stored
// shortcut bindings, read through the guarded storage readers: garbage, a stored null or an
// unreadable storage give the defaults and never throw.
import { asRecord, ownField, readStoredJson } from "../prefs/storage";
import {
  DEFAULT_SHORTCUTS,
  isMacPlatform,
  validateShortcuts,
  withDefaultShortcuts,
  type ShortcutBindings,
} from "./accelerators";

export const SHORTCUTS_KEY = "cv-shortcuts-v1";
export const FLOATING_PREFERENCES_KEY = "cv-floating-preferences-v1";

export type WindowTheme = "light" | "dark" | "transparent-light" | "transparent-dark";

export interface FloatingPreferences {
  theme: WindowTheme;
  /** 0.35 to 1. */
  opacity: number;
  /** 12 to 24 pixels. */
  fontSize: number;
}

export const MIN_SURFACE_OPACITY = 0.35;
export const MIN_FONT_SIZE = 12;
export const MAX_FONT_SIZE = 24;
export const DEFAULT_FONT_SIZE = 16;
export const OPACITY_STEP = 0.05;

export const DEFAULT_FLOATING_PREFERENCES: Readonly<FloatingPreferences> = Object.freeze({
  theme: "dark",
  opacity: 1,
  fontSize: DEFAULT_FONT_SIZE,
});

const nonZeroNumber = (value: unknown, fallback: number) =>
  typeof value === "number" && value !== 0 && !Number.isNaN(value) ? value : fallback;

export const clampOpacity = (value: number) => Math.min(1, Math.max(MIN_SURFACE_OPACITY, value));
export const clampFontSize = (value: number) => Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, value));

/** The look from a stored value; each field falls back by itself. */
export function floatingPreferencesFrom(stored: unknown): FloatingPreferences {
  const record = asRecord(stored);
  const theme = ownField(record, "theme");
  return {
    theme: theme === "light" || theme === "transparent-dark" || theme === "transparent-light" ? theme : "dark",
    opacity: clampOpacity(nonZeroNumber(ownField(record, "opacity"), 1)),
    fontSize: clampFontSize(nonZeroNumber(ownField(record, "fontSize"), DEFAULT_FONT_SIZE)),
  };
}

export function readFloatingPreferences(): FloatingPreferences {
  return floatingPreferencesFrom(readStoredJson(FLOATING_PREFERENCES_KEY));
}

/** Stored bindings, or the defaults when any stored binding is invalid or two clash. */
export function shortcutBindingsFrom(stored: unknown, isMac: boolean): ShortcutBindings {
  const bindings = withDefaultShortcuts(stored);
  return validateShortcuts(bindings, isMac) === "" ? bindings : { ...DEFAULT_SHORTCUTS };
}

export function readShortcutBindings(isMac: boolean = isMacPlatform()): ShortcutBindings {
  return shortcutBindingsFrom(readStoredJson(SHORTCUTS_KEY), isMac);
}
