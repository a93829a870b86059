// The one store of the interface language of this window: read once at load, persisted in
// local storage and followed across windows through the storage event.
import { useSyncExternalStore } from "react";
import { ENGLISH_TEXTS } from "./englishTexts";

export const UI_LANGUAGES = ["en", "zh"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const UI_LANGUAGE_KEY = "cvn.desktop.ui-language";

function isUiLanguage(value: unknown): value is UiLanguage {
  return value === "zh" || value === "en";
}

function readUiLanguage(): UiLanguage {
  try {
    const stored = globalThis.localStorage?.getItem(UI_LANGUAGE_KEY);
    if (isUiLanguage(stored)) return stored;
  } catch {
    // Storage may be unavailable; the browser language decides then.
  }
  const browser = typeof navigator !== "undefined" ? String(navigator.language ?? "") : "";
  return browser.toLowerCase().startsWith("zh") ? "zh" : "en";
}

function applyDocumentLanguage(language: UiLanguage): void {
  if (typeof document !== "undefined") document.documentElement.lang = language;
}

let currentUiLanguage: UiLanguage = readUiLanguage();
const uiLanguageListeners = new Set<() => void>();

function notify(): void {
  for (const listener of Array.from(uiLanguageListeners)) listener();
}

applyDocumentLanguage(currentUiLanguage);

export function getUiLanguage(): UiLanguage {
  return currentUiLanguage;
}

export function setUiLanguage(language: string): void {
  if (!isUiLanguage(language)) return;
  currentUiLanguage = language;
  try {
    globalThis.localStorage?.setItem(UI_LANGUAGE_KEY, language);
  } catch {
    // Not persisted: the choice then holds for this page's lifetime only.
  }
  applyDocumentLanguage(language);
  notify();
}

function subscribe(listener: () => void): () => void {
  uiLanguageListeners.add(listener);
  return () => {
    uiLanguageListeners.delete(listener);
  };
}

export function useUiLanguage(): UiLanguage {
  return useSyncExternalStore(subscribe, getUiLanguage, getUiLanguage);
}

// Other windows of the app write the same key; storage events never reach the writer.
function syncUiLanguageAcrossWindows(): void {
  if (typeof window === "undefined") return;
  window.addEventListener("storage", (event: StorageEvent) => {
    if (event.key !== UI_LANGUAGE_KEY || !isUiLanguage(event.newValue)) return;
    currentUiLanguage = event.newValue;
    applyDocumentLanguage(currentUiLanguage);
    notify();
  });
}

syncUiLanguageAcrossWindows();

const PLACEHOLDER = /\{(\d+)\}/g;

/** The display form of a Chinese source text in the current interface language. */
export function localize(text: string, ...args: unknown[]): string {
  let shown = text;
  if (currentUiLanguage === "en") {
    const english = ENGLISH_TEXTS.get(text);
    if (english !== undefined) shown = english;
  }
  if (args.length === 0) return shown;
  return shown.replace(PLACEHOLDER, (whole, digits: string) => {
    const index = Number(digits);
    return index < args.length ? String(args[index]) : whole;
  });
}
