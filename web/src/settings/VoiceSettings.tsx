// The answer settings ("voice"): instructions, key terms, the answer model, the knowledge
// base and its passage count, concise answers, and the links to the device check and the
// live transcript. Every edit goes straight into the answer preferences the root keeps.
import { HotwordEditor } from "../overlay/HotwordEditor";
import { ModelSelect } from "../overlay/ModelSelect";
import { localize } from "../i18n/uiLanguage";
import { VOICE_MODEL_CHOICES } from "../prefs/catalogues";
import type { AnswerPreferences } from "../prefs/preferences";
import { DEFAULT_KNOWLEDGE_LIMIT, KNOWLEDGE_LIMITS, MAX_INSTRUCTIONS, integerInRange, listed } from "./settingsRules";
import { SettingsSwitch } from "./settingsWidgets";
import type { PageChange, PreferencesChange, SettingsModels } from "./settingsTypes";

export interface VoiceSettingsProps {
  preferences: AnswerPreferences;
  onChange: PreferencesChange;
  models: SettingsModels;
  onPage: PageChange;
}

export function VoiceSettings({ preferences, onChange, models, onPage }: VoiceSettingsProps) {
  const set = <K extends keyof AnswerPreferences>(key: K, value: AnswerPreferences[K]) =>
    onChange((previous) => ({ ...previous, [key]: value }));

  return (
    <div className="settings-page-body voice-settings">
      <label className="settings-field">
        <span className="settings-label">{localize("额外要求")}</span>
        <textarea
          maxLength={MAX_INSTRUCTIONS}
          rows={3}
          placeholder={localize("如：回答要简洁、突出技术深度等")}
          value={preferences.extraRequirements}
          onChange={(event) => set("extraRequirements", event.target.value.slice(0, MAX_INSTRUCTIONS))}
        />
        <small className="settings-note">{localize("回答将结合这些要求调整内容和风格。")}</small>
      </label>

      <HotwordEditor value={preferences.hotwords ?? []} onChange={(hotwords) => set("hotwords", hotwords)} />

      <div className="settings-field">
        <span className="settings-label">{localize("面试回答模型")}</span>
        <ModelSelect
          kind="voice"
          models={models}
          value={preferences.modelChoice || "auto"}
          onChange={(value) => {
            const choice = listed(value, VOICE_MODEL_CHOICES);
            if (choice) set("modelChoice", choice);
          }}
        />
      </div>

      <SettingsSwitch
        label={localize("使用知识库")}
        checked={preferences.useKnowledge !== false}
        onChange={(on) => set("useKnowledge", on)}
      />

      <label className="settings-field">
        <span className="settings-label">{localize("检索片段数量")}</span>
        <select
          name="knowledge-limit"
          value={String(preferences.knowledgeLimit ?? DEFAULT_KNOWLEDGE_LIMIT)}
          onChange={(event) => {
            const limit = integerInRange(event.target.value, 1, 10);
            if (limit !== undefined) set("knowledgeLimit", limit);
          }}
        >
          {KNOWLEDGE_LIMITS.map((limit) => (
            <option key={limit} value={String(limit)}>
              {limit}
            </option>
          ))}
        </select>
        <small className="settings-note">{localize("更多片段可提供更多背景，也可能增加回答延迟。")}</small>
      </label>

      <SettingsSwitch
        label={localize("简洁回答")}
        checked={preferences.responseLength === "short"}
        onChange={(on) => set("responseLength", on ? "short" : "balanced")}
      />

      <button type="button" className="settings-wide-button" onClick={() => onPage("preflight")}>
        {localize("设备与面试资料")}
      </button>
      <button type="button" className="settings-wide-button" onClick={() => onPage("transcript")}>
        {localize("查看实时转录")}
      </button>
    </div>
  );
}
