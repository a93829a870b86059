// The compact settings home ("main"): the solver's and the answer's everyday choices, the
// look, the common shortcuts, the page links, the account, quitting and the version. The
// root measures the height of its element ("desktop-settings-root") to size the window.
import { ModelSelect } from "../overlay/ModelSelect";
import { FloatIcon, type FloatIconName } from "../overlay/FloatIcon";
import { SegmentedControl } from "../overlay/SegmentedControl";
import type { WindowTheme } from "../overlay/floatingPreferences";
import { localize } from "../i18n/uiLanguage";
import { PROGRAMMING_LANGUAGES, SCREENSHOT_MODEL_CHOICES, VOICE_MODEL_CHOICES } from "../prefs/catalogues";
import type { AnswerPreferences, CaptureMode, SolveMode } from "../prefs/preferences";
import { programmingLanguageLabel } from "../screenshot/screenshotRules";
import { UpdateWidget } from "../update/UpdateWidget";
import { currentPlatform, listed, listedDisplayId, shortcutReadout, supportsRegionCapture } from "./settingsRules";
import type { PageChange, PreferencesChange, SettingsFloating, SettingsModels, SettingsSolver, SettingsUpdate } from "./settingsTypes";
import { SettingsAlert } from "./settingsWidgets";

export interface SettingsHomeProps {
  floating: SettingsFloating;
  solver: SettingsSolver;
  preferences: AnswerPreferences;
  onPreferencesChange: PreferencesChange;
  models: SettingsModels;
  onPage: PageChange;
  onClose: () => void;
  name: string;
  onManage: () => void;
  onSignOut: () => void;
  onQuit: () => void;
  isQuitting: boolean;
  update: SettingsUpdate;
  /** The platform name that decides the capture modes; the browser's by default. */
  platform?: string;
}

const THEMES: readonly (readonly [WindowTheme, FloatIconName])[] = [
  ["light", "sun"],
  ["dark", "moon"],
  ["transparent-light", "black"],
  ["transparent-dark", "white"],
];

function themeLabel(theme: WindowTheme): string {
  switch (theme) {
    case "light": return localize("浅色");
    case "dark": return localize("深色");
    case "transparent-light": return localize("透明黑字");
    case "transparent-dark": return localize("透明白字");
  }
}

const SOLVE_MODES: readonly SolveMode[] = ["leetcode", "acm", "general"];

export function SettingsHome(props: SettingsHomeProps) {
  const { floating, solver, preferences, onPreferencesChange, models, onPage, update } = props;
  const readout = shortcutReadout(floating.bindings);
  const captureModes: (readonly [CaptureMode, string])[] = [["full", localize("全屏截图")]];
  if (supportsRegionCapture(props.platform ?? currentPlatform())) captureModes.push(["region", localize("局部截图")]);

  const setTheme = (theme: WindowTheme) => floating.setPreferences((previous) => ({ ...previous, theme }));
  const setVoiceModel = (value: string) => {
    const choice = listed(value, VOICE_MODEL_CHOICES);
    if (choice) onPreferencesChange((previous) => ({ ...previous, modelChoice: choice }));
  };
  const setScreenshotModel = (value: string) => {
    const choice = listed(value, SCREENSHOT_MODEL_CHOICES);
    if (choice) solver.setModelChoice(choice);
  };
  const setProgrammingLanguage = (value: string) => {
    const language = listed(value, PROGRAMMING_LANGUAGES);
    if (language) solver.setProgrammingLanguage(language);
  };
  const setDisplay = (value: string) => {
    const id = listedDisplayId(value, solver.displays);
    if (id !== undefined) solver.setDisplayId(id);
  };

  return (
    <div className="desktop-settings-root">
      <div className="settings-row">
        <label className="settings-inline-field">
          <span>{localize("编程语言")}</span>
          <select
            name="programming-language"
            value={solver.programmingLanguage}
            onChange={(event) => setProgrammingLanguage(event.target.value)}
          >
            {PROGRAMMING_LANGUAGES.map((language) => (
              <option key={language} value={language}>
                {programmingLanguageLabel(language)}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          className="compact-icon settings-close"
          aria-label={localize("关闭设置")}
          title={localize("关闭设置")}
          onClick={props.onClose}
        >
          <FloatIcon name="close" size={14} />
        </button>
      </div>

      <div className="settings-row">
        <button type="button" className="settings-link-button" onClick={() => onPage("language")}>
          {localize("语言设置")}
          <FloatIcon name="chevron" size={12} />
        </button>
        <div className="settings-themes" role="group" aria-label={localize("主题")}>
          {THEMES.map(([theme, icon]) => (
            <button
              key={theme}
              type="button"
              className="compact-icon"
              aria-label={themeLabel(theme)}
              title={themeLabel(theme)}
              aria-pressed={floating.preferences.theme === theme}
              onClick={() => setTheme(theme)}
            >
              <FloatIcon name={icon} size={14} />
            </button>
          ))}
        </div>
      </div>

      <div className="settings-field">
        <span className="settings-label">{localize("截图解题模型")}</span>
        <ModelSelect kind="screenshot" models={models} value={solver.modelChoice} onChange={setScreenshotModel} />
      </div>
      <div className="settings-field">
        <span className="settings-label">{localize("面试回答模型")}</span>
        <ModelSelect kind="voice" models={models} value={preferences.modelChoice || "auto"} onChange={setVoiceModel} />
      </div>
      <button type="button" className="settings-wide-button" onClick={() => onPage("models")}>
        {localize("模型快捷切换")}
      </button>

      <SettingsAlert text={floating.error} />
      <SettingsAlert text={models.error} />

      <div className="settings-field">
        <span className="settings-label">{localize("应用模式")}</span>
        <SegmentedControl
          label={localize("应用模式")}
          value={solver.mode}
          options={SOLVE_MODES.map((mode) => [mode, solveModeLabel(mode)] as const)}
          onChange={solver.setMode}
        />
      </div>
      <div className="settings-field">
        <span className="settings-label">{localize("截图模式")}</span>
        <SegmentedControl
          label={localize("截图模式")}
          value={solver.captureMode}
          options={captureModes}
          onChange={solver.setCaptureMode}
        />
      </div>
      <label className="settings-field">
        <span className="settings-label">{localize("显示屏")}</span>
        <select
          name="capture-display"
          value={solver.displays.length === 0 || solver.displayId === undefined ? "" : String(solver.displayId)}
          onChange={(event) => setDisplay(event.target.value)}
        >
          {solver.displays.length === 0 ? (
            <option value="">{localize("没有可用显示屏")}</option>
          ) : (
            solver.displays.map((display) => (
              <option key={display.id} value={String(display.id)}>
                {display.name ? localize(display.name) : localize("显示屏")}
              </option>
            ))
          )}
        </select>
      </label>

      <div className="settings-field">
        <span className="settings-label">{localize("语音转录")}</span>
        <button type="button" className="settings-wide-button" onClick={() => onPage("preflight")}>
          {localize("双路实时转录 · 检查设备")}
        </button>
      </div>

      <div className="settings-field">
        <span className="settings-label">{localize("常用快捷键")}</span>
        <dl className="settings-shortcuts">
          <dt>{localize("切换可见性")}</dt>
          <dd>{readout.hide}</dd>
          <dt>{localize("重置视图")}</dt>
          <dd>{readout.reset}</dd>
          <dt>{localize("退出应用")}</dt>
          <dd>{readout.quit}</dd>
          <dt>{localize("移动窗口")}</dt>
          <dd>{readout.move}</dd>
        </dl>
        <button type="button" className="settings-text-button" onClick={() => onPage("advanced")}>
          {localize("更多快捷键请前往高级设置")}
        </button>
      </div>

      <div className="settings-grid">
        <button type="button" onClick={() => onPage("knowledge")}>
          {localize("知识库")}
        </button>
        <button type="button" onClick={() => onPage("voice")}>
          {localize("语音设置")}
        </button>
        <button type="button" onClick={() => onPage("advanced")}>
          {localize("高级设置")}
        </button>
        <button
          type="button"
          aria-pressed={floating.passthrough}
          disabled={!floating.shortcutsReady}
          onClick={floating.togglePassthrough}
        >
          {localize("鼠标穿透：")}
          {floating.passthrough ? localize("开") : localize("关")}
        </button>
      </div>

      <div className="settings-row settings-account">
        <button type="button" className="settings-account-name" title={props.name} onClick={props.onManage}>
          {props.name}
        </button>
        <button type="button" className="settings-sign-out" onClick={props.onSignOut}>
          {localize("退出登录")}
        </button>
      </div>

      <button
        type="button"
        className="settings-wide-button settings-quit"
        title={localize("停止录音并关闭所有浮窗")}
        disabled={props.isQuitting}
        onClick={props.onQuit}
      >
        {props.isQuitting ? localize("正在退出…") : localize("退出应用")}
      </button>

      <div className="settings-row settings-version">
        <span>
          {localize("当前版本：v")}
          {update.currentVersion || "—"}
        </span>
        <UpdateWidget {...update} compact />
      </div>
      <SettingsAlert text={update.error} />
    </div>
  );
}

export function solveModeLabel(mode: SolveMode): string {
  switch (mode) {
    case "leetcode": return localize("力扣");
    case "acm": return "ACM";
    case "general": return localize("通用");
  }
}
