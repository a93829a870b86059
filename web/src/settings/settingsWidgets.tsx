// Small controls the settings pages share: an on/off switch and an alert line.
import { localize } from "../i18n/uiLanguage";

export interface SettingsSwitchProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

/** A checkbox with the switch role and its label. */
export function SettingsSwitch({ label, checked, onChange, disabled = false }: SettingsSwitchProps) {
  return (
    <label className="settings-switch">
      <span>{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        aria-checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
    </label>
  );
}

/** A failure text as an alert, in the interface language where the table has it; nothing when empty. */
export function SettingsAlert({ text }: { text: string | undefined }) {
  if (!text) return null;
  return (
    <p className="settings-alert" role="alert">
      {localize(text)}
    </p>
  );
}
