// Languages that answers, recognition, reviews and phone commands may use. The names are
// each language's own name for itself and are never translated.

export const LANGUAGES = [
  "en", "zh", "es", "fr", "de", "pt", "ja", "ko", "it", "nl", "ar", "cs",
  "da", "hi", "id", "ms", "pl", "ro", "ru", "sv", "th", "tr", "vi",
] as const;

export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_NAMES: Readonly<Record<Language, string>> = Object.freeze({
  en: "English",
  zh: "中文",
  es: "Español",
  fr: "Français",
  de: "Deutsch",
  pt: "Português",
  ja: "日本語",
  ko: "한국어",
  it: "Italiano",
  nl: "Nederlands",
  ar: "العربية",
  cs: "Čeština",
  da: "Dansk",
  hi: "हिन्दी",
  id: "Bahasa Indonesia",
  ms: "Bahasa Melayu",
  pl: "Polski",
  ro: "Română",
  ru: "Русский",
  sv: "Svenska",
  th: "ไทย",
  tr: "Türkçe",
  vi: "Tiếng Việt",
});

const LANGUAGE_SET: ReadonlySet<string> = new Set(LANGUAGES);

export function isLanguage(code: unknown): code is Language {
  return typeof code === "string" && LANGUAGE_SET.has(code);
}

/** Default answer language for a browser locale such as "pt_BR" or "zh-Hant-TW". */
export function answerLanguageFromLocale(locale?: string | null): Language {
  const base = String(locale ?? "").trim().toLowerCase().replace(/_/g, "-").split("-")[0];
  return isLanguage(base) ? base : "en";
}

/** A path on the service's web origin behind the language prefix ("/en/app/resume"). */
export function localizedPath(path: string, language: string): string {
  return path.startsWith("/") ? `/${language}${path}` : `/${language}/${path}`;
}
