// The interface-language select of the onboarding and sign-in screens, and their header
// (the brand mark beside it). The two language names are shown as written, never translated.
import { localize, setUiLanguage, useUiLanguage } from "./uiLanguage";

export function LanguageSelect({ className = "language-select" }: { className?: string }) {
  const language = useUiLanguage();
  return (
    <label className={className}>
      <span>{localize("界面语言")}</span>
      <select value={language} onChange={(event) => setUiLanguage(event.target.value)}>
        <option value="zh">中文</option>
        <option value="en">English</option>
      </select>
    </label>
  );
}

/** The header of the screens before sign-in: the brand mark and the language select. */
export function SetupHeader() {
  return (
    <header className="setup-header">
      <img className="brand-mark" src="/brand-mark.svg" alt="Corvane" />
      <LanguageSelect />
    </header>
  );
}
