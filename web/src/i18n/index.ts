// Interface language: the language store of this window, `localize` over the English text
// table, and the list of content languages. Touches local storage, the "storage" event and
// the document's lang attribute only.
export { ENGLISH_TEXTS, ENGLISH_TEXT_ROWS } from "./englishTexts";
export { LANGUAGES, LANGUAGE_NAMES, isLanguage, answerLanguageFromLocale, localizedPath } from "./languages";
export type { Language } from "./languages";
export {
  UI_LANGUAGES,
  UI_LANGUAGE_KEY,
  getUiLanguage,
  setUiLanguage,
  useUiLanguage,
  localize,
} from "./uiLanguage";
export type { UiLanguage } from "./uiLanguage";
