// The interface-language select of the onboarding and sign-in screens. The two language
// names are shown as they are written, never translated.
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
