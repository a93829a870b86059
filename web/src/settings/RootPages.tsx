// The four small pages the root renders itself: the languages, the advanced settings, the
// support address and the account with the full update widget.
import type { AccountSummary } from "../account/accountApi";
import { SUPPORT_EMAIL } from "../build/buildConfig";
import { LANGUAGES, LANGUAGE_NAMES } from "../i18n/languages";
import { LanguageSelect } from "../i18n/LanguageSelect";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { CustomShortcuts } from "../overlay/ShortcutEditor";
import type { AnswerPreferences } from "../prefs/preferences";
import { UpdateWidget } from "../update/UpdateWidget";
import { AppearanceSettings } from "./AppearanceSettings";
import { MAX_INSTRUCTIONS, creditsText, listed } from "./settingsRules";
import type { PageChange, PreferencesChange, SettingsFloating, SettingsSolver, SettingsUpdate } from "./settingsTypes";

const RECOGNITION_LANGUAGES = ["auto", ...LANGUAGES] as const;

export interface LanguagePageProps {
  preferences: AnswerPreferences;
  onPreferencesChange: PreferencesChange;
}

/** A select of the answer languages by their own names, with "auto" first where given. */
function LanguageField(props: {
  name: string;
  label: string;
  note: string;
  value: string;
  autoLabel?: string;
  onChange: (value: string) => void;
}) {
  return (
    <label className="settings-field">
      <span className="settings-label">{props.label}</span>
      <select name={props.name} value={props.value} onChange={(event) => props.onChange(event.target.value)}>
        {props.autoLabel ? <option value="auto">{props.autoLabel}</option> : null}
        {LANGUAGES.map((code) => (
          <option key={code} value={code}>
            {LANGUAGE_NAMES[code]}
          </option>
        ))}
      </select>
      <small className="settings-note">{props.note}</small>
    </label>
  );
}

export function LanguagePage({ preferences, onPreferencesChange }: LanguagePageProps) {
  return (
    <div className="settings-page-body language-page">
      <LanguageSelect className="settings-field settings-ui-language" />
      <LanguageField
        name="recognition-language"
        label={localize("识别语言")}
        note={localize("用于麦克风和系统音频转录，下一次开始录音时生效。回答语言可独立选择。")}
        value={preferences.recognitionLanguage || "auto"}
        autoLabel={localize("自动")}
        onChange={(value) => {
          const language = listed(value, RECOGNITION_LANGUAGES);
          if (language) onPreferencesChange((previous) => ({ ...previous, recognitionLanguage: language }));
        }}
      />
      <LanguageField
        name="answer-language"
        label={localize("回答语言")}
        note={localize("用于语音回答和截图解题。")}
        value={preferences.language}
        onChange={(value) => {
          const language = listed(value, LANGUAGES);
          if (language) onPreferencesChange((previous) => ({ ...previous, language }));
        }}
      />
    </div>
  );
}

export interface AdvancedPageProps {
  floating: SettingsFloating;
  solver: Pick<SettingsSolver, "question" | "setQuestion">;
  onPage: PageChange;
}

export function AdvancedPage({ floating, solver, onPage }: AdvancedPageProps) {
  return (
    <div className="settings-page-body advanced-page">
      <CustomShortcuts floating={floating} />
      <details className="settings-disclosure">
        <summary>{localize("外观")}</summary>
        <AppearanceSettings floating={floating} />
      </details>
      <details className="settings-disclosure">
        <summary>{localize("截图解题额外要求")}</summary>
        <textarea
          aria-label={localize("截图解题额外要求")}
          maxLength={MAX_INSTRUCTIONS}
          rows={3}
          value={solver.question}
          onChange={(event) => solver.setQuestion(event.target.value.slice(0, MAX_INSTRUCTIONS))}
        />
      </details>
      <button type="button" className="settings-wide-button" onClick={() => onPage("screenshot")}>
        {localize("截图预览与导入")}
      </button>
      <button type="button" className="settings-wide-button" onClick={() => onPage("preflight")}>
        {localize("设备检查与面试资料")}
      </button>
      <button type="button" className="settings-wide-button" onClick={() => onPage("review")}>
        {localize("面试复盘")}
      </button>
    </div>
  );
}

export function SupportPage({ email = SUPPORT_EMAIL }: { email?: string }) {
  return (
    <div className="settings-page-body support-page">
      <p className="settings-field">
        <span className="settings-label">{localize("客服邮箱")}</span>
        <span className="support-email">{email}</span>
      </p>
      <p className="settings-note">{localize("反馈问题时可附上版本号和操作步骤。")}</p>
    </div>
  );
}

export interface AccountPageProps {
  account: AccountSummary | null | undefined;
  onTopUp: () => void;
  onSignOut: () => void;
  update: SettingsUpdate;
  onBudget: () => void;
}

export function AccountPage({ account, onTopUp, onSignOut, update, onBudget }: AccountPageProps) {
  const uiLanguage = useUiLanguage();
  return (
    <section className="settings-page-body account-page" aria-label={localize("账户与更新")}>
      <div className="account-identity">
        <strong className="account-name">{account?.name || localize("我的账户")}</strong>
        <span className="account-email">{account?.email || localize("账户信息加载中")}</span>
        <span className="account-credits">
          {localize("剩余积分：")}
          {creditsText(account?.remainingCredits, uiLanguage)}
        </span>
      </div>
      <div className="settings-row">
        <button type="button" onClick={onTopUp}>
          {localize("充值积分")}
        </button>
        <button type="button" onClick={onSignOut}>
          {localize("退出登录")}
        </button>
      </div>
      <UpdateWidget {...update} />
      <button type="button" className="settings-wide-button" onClick={onBudget}>
        {uiLanguage === "zh" ? "面试积分预估" : "Interview credit estimate"}
      </button>
    </section>
  );
}
