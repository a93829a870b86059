// The model pools of the two cycling shortcuts ("models"): per kind a button that moves to
// the next pooled model and one switch per model the service lists.
import { ShortcutKeys } from "../overlay/ShortcutKeys";
import { localize } from "../i18n/uiLanguage";
import type { ModelPoolKind, ModelPools } from "../prefs/modelPools";
import { SettingsSwitch } from "./settingsWidgets";
import type { SettingsModels } from "./settingsTypes";

export interface ModelPoolSettingsProps {
  models: SettingsModels;
  pools: ModelPools;
  toggle: (kind: ModelPoolKind, value: string, checked: boolean) => void;
  onCycle: (kind: ModelPoolKind) => void;
}

const KINDS: readonly ModelPoolKind[] = ["voice", "screenshot"];

export function ModelPoolSettings({ models, pools, toggle, onCycle }: ModelPoolSettingsProps) {
  return (
    <div className="settings-page-body model-pool-settings">
      <p className="settings-note">
        {localize("快捷键只在勾选且当前可用的模型之间循环。取消勾选不会改变当前模型。")}
      </p>
      {KINDS.map((kind) => {
        const listedModels = kind === "voice" ? models.voice : models.screenshot;
        const pool: readonly string[] = pools[kind];
        const canCycle = listedModels.some((model) => pool.includes(model.value));
        return (
          <fieldset key={kind} className="settings-pool">
            <legend>{kind === "voice" ? localize("面试回答模型") : localize("截图解题模型")}</legend>
            <button type="button" className="settings-wide-button" disabled={!canCycle} onClick={() => onCycle(kind)}>
              {localize("切换到下一个")}
              <ShortcutKeys action={kind === "voice" ? "voiceModel" : "screenshotModel"} />
            </button>
            {listedModels.length === 0 ? (
              <p className="settings-note">{localize("模型列表不可用")}</p>
            ) : (
              listedModels.map((model) => (
                <SettingsSwitch
                  key={model.value}
                  label={localize(model.label)}
                  checked={pool.includes(model.value)}
                  onChange={(on) => toggle(kind, model.value, on)}
                />
              ))
            )}
          </fieldset>
        );
      })}
    </div>
  );
}
