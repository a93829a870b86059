// The update button with, in the full form, the running version, the found version's notes
// and the last error beside it.
import { localize } from "../i18n/uiLanguage";
import "../styles/update.css";
import { updateButtonLabel, type UpdateState } from "./updateState";

export interface UpdateWidgetProps extends UpdateState {
  compact?: boolean;
  onCheck: () => void;
  onInstall: () => void;
}

export function UpdateWidget({ state, currentVersion, version, notes, progress, error, compact = false, onCheck, onInstall }: UpdateWidgetProps) {
  const busy = state === "checking" || state === "installing";
  return (
    <div className={compact ? "desktop-update compact" : "desktop-update"}>
      <button
        type="button"
        className={state === "available" ? "available" : undefined}
        disabled={busy}
        onClick={state === "available" ? onInstall : onCheck}
      >
        {updateButtonLabel({ state, progress, version })}
      </button>
      {compact ? null : (
        <div className="desktop-update-status" aria-live="polite">
          <span>{currentVersion ? localize("当前版本 {0}", currentVersion) : localize("桌面版")}</span>
          {state === "available" && notes ? <small className="desktop-update-notes">{notes}</small> : null}
          {error ? <small className="error">{error}</small> : null}
        </div>
      )}
    </div>
  );
}
