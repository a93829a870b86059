// What the settings pages compute from the state they edit: the shortcut readouts, the
// click-through note, the capture modes this platform offers, and the checks that keep a
// select's value inside its list. Pure; no host, no DOM.
import { formatAccelerator, type ShortcutBindings } from "../overlay/accelerators";

/** The knowledge limits the answer settings offer. */
export const KNOWLEDGE_LIMITS: readonly number[] = Object.freeze([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
/** Knowledge limit shown while the preference is unset. */
export const DEFAULT_KNOWLEDGE_LIMIT = 5;
/** Longest extra instruction text of the answer settings and of the screenshot request. */
export const MAX_INSTRUCTIONS = 2000;
/** The opacity slider, in whole per cent. */
export const OPACITY_PERCENT_MIN = 35;
export const OPACITY_PERCENT_MAX = 100;

/**
 * Whether the desktop shell on this platform can capture a chosen region: the two platforms
 * the product ships for, and Linux, where this build captures regions on X11.
 */
export function supportsRegionCapture(platform: string): boolean {
  return /Mac|Win|Linux/.test(platform);
}

/** The navigator's platform name, empty outside a browser. */
export function currentPlatform(): string {
  return typeof navigator === "undefined" ? "" : String(navigator.platform ?? "");
}

/** An accelerator as a list shows it: its parts joined with " + ". */
export function keysText(accelerator: string, isMac?: boolean): string {
  return formatAccelerator(accelerator, isMac).join(" + ");
}

/** The settings home's readout of the common shortcuts. */
export interface ShortcutReadout {
  hide: string;
  reset: string;
  quit: string;
  move: string;
}

export function shortcutReadout(bindings: ShortcutBindings, isMac?: boolean): ShortcutReadout {
  const compact = (accelerator: string) => formatAccelerator(accelerator, isMac).join("");
  return {
    hide: keysText(bindings.hide, isMac),
    reset: keysText(bindings.reset, isMac),
    quit: keysText(bindings.quit, isMac),
    move: [bindings.left, bindings.up, bindings.right, bindings.down].map(compact).join(" / "),
  };
}

/**
 * The click-through note: the lead ("按"), the keys and the rest of the sentence. Where the
 * rest brings its own leading blank (the English sentence) the blank goes before the keys
 * instead, so that the keys stand apart on both sides: "Press Ctrl + ⇧ + P to toggle…".
 */
export function clickThroughNote(lead: string, keys: string, rest: string): string {
  if (rest.startsWith(" ")) return `${lead} ${keys}${rest}`;
  return `${lead}${keys} ${rest}`;
}

/** Opacity 0.35..1 as the whole per cent the slider and its label show. */
export function opacityPercent(opacity: number): number {
  return Math.round(opacity * 100);
}

/** A slider's per-cent value as an opacity, or none when it is not a value of the slider. */
export function opacityFromPercent(value: string): number | undefined {
  const percent = Number(value);
  if (!Number.isInteger(percent) || percent < OPACITY_PERCENT_MIN || percent > OPACITY_PERCENT_MAX) return undefined;
  return percent / 100;
}

/** A whole number of a select or slider inside [low, high], or none. */
export function integerInRange(value: string, low: number, high: number): number | undefined {
  if (!/^[0-9]+$/.test(value)) return undefined;
  const number = Number(value);
  return number >= low && number <= high ? number : undefined;
}

/** The select's value when it is one of the list's, else none (a forged option is ignored). */
export function listed<T extends string>(value: string, list: readonly T[]): T | undefined {
  return (list as readonly string[]).includes(value) ? (value as T) : undefined;
}

/** The display chosen in the display select: only an id the list holds. */
export function listedDisplayId(value: string, displays: readonly { id: number }[]): number | undefined {
  if (!/^[0-9]+$/.test(value)) return undefined;
  const id = Number(value);
  return displays.some((display) => display.id === id) ? id : undefined;
}

/** The account's credits as the interface language writes numbers, or "—". */
export function creditsText(credits: unknown, uiLanguage: string): string {
  if (typeof credits !== "number" || !Number.isFinite(credits)) return "—";
  return credits.toLocaleString(uiLanguage === "en" ? "en-US" : "zh-CN");
}
