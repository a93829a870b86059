// The overlay's look ("appearance", and inside "advanced"): surface opacity, answer font
// size, the click-through switch with its shortcut, and the list of every shortcut.
import { SHORTCUT_ACTIONS, actionLabel } from "../overlay/accelerators";
import { MAX_FONT_SIZE, MIN_FONT_SIZE } from "../overlay/floatingPreferences";
import { localize } from "../i18n/uiLanguage";
import {
  OPACITY_PERCENT_MAX,
  OPACITY_PERCENT_MIN,
  clickThroughNote,
  integerInRange,
  keysText,
  opacityFromPercent,
  opacityPercent,
} from "./settingsRules";
import type { SettingsFloating } from "./settingsTypes";
import { SettingsAlert } from "./settingsWidgets";

export interface AppearanceSettingsProps {
  floating: SettingsFloating;
}

export function AppearanceSettings({ floating }: AppearanceSettingsProps) {
  const { preferences, setPreferences, bindings } = floating;
  const transparent = preferences.theme.startsWith("transparent-");
  const percent = opacityPercent(preferences.opacity);

  return (
    <section className="settings-page-body appearance-settings" aria-label={localize("浮窗外观")}>
      <label className="settings-field">
        <span className="settings-label">
          {localize("背景不透明度")}
          <output className="settings-value">{percent}%</output>
        </span>
        <input
          type="range"
          name="surface-opacity"
          min={OPACITY_PERCENT_MIN}
          max={OPACITY_PERCENT_MAX}
          step={1}
          value={percent}
          disabled={transparent}
          onChange={(event) => {
            const opacity = opacityFromPercent(event.target.value);
            if (opacity !== undefined) setPreferences((previous) => ({ ...previous, opacity }));
          }}
        />
        <small className="settings-note">
          {localize("浅色与深色模式可调整回答背景；全透明模式没有底色，仅显示黑色或白色文字。")}
        </small>
      </label>

      <label className="settings-field">
        <span className="settings-label">
          {localize("回答字号")}
          <output className="settings-value" style={{ fontSize: `${preferences.fontSize}px`, lineHeight: 1.4 }}>
            {preferences.fontSize}px
          </output>
        </span>
        <input
          type="range"
          name="answer-font-size"
          min={MIN_FONT_SIZE}
          max={MAX_FONT_SIZE}
          step={1}
          value={preferences.fontSize}
          onChange={(event) => {
            const fontSize = integerInRange(event.target.value, MIN_FONT_SIZE, MAX_FONT_SIZE);
            if (fontSize !== undefined) setPreferences((previous) => ({ ...previous, fontSize }));
          }}
        />
      </label>

      <div className="settings-field">
        <button
          type="button"
          className="settings-wide-button"
          disabled={!floating.shortcutsReady}
          onClick={floating.togglePassthrough}
        >
          {floating.passthrough ? localize("恢复鼠标操作") : localize("开启鼠标穿透")}
        </button>
        <small className="settings-note settings-passthrough-note">
          {clickThroughNote(
            localize("按"),
            keysText(bindings.pass),
            localize("可切换穿透。右侧设置按钮始终可点击，拖动其左侧分隔符可移动浮窗。"),
          )}
        </small>
      </div>

      <details className="settings-disclosure">
        <summary>{localize("快捷键")}</summary>
        <dl className="settings-shortcuts">
          {SHORTCUT_ACTIONS.map(({ action }) => (
            <div key={action} className="settings-shortcut">
              <dt>{actionLabel(action)}</dt>
              <dd>{keysText(bindings[action])}</dd>
            </div>
          ))}
        </dl>
      </details>

      <SettingsAlert text={floating.error} />
    </section>
  );
}
