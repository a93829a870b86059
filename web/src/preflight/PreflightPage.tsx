// The settings page "preflight": the device and service check of the live interview (its two
// audio entries double as permission buttons), the interview materials and the answer
// settings and context. Runs no check by itself and holds no state of the check.
//
// The text fields carry the typing limits as their own maxLength and pass every value on
// unchanged: a longer text loaded from the library stays whole when the user types into it.
import { useId, type Dispatch, type SetStateAction } from "react";
import { localize } from "../i18n/uiLanguage";
import type { AudioPermission, PreflightReport } from "../interview/nativeCapture";
import { RESPONSE_LENGTHS, type AnswerPreferences, type ResponseLength } from "../prefs/preferences";
import { InterviewMaterials } from "./InterviewMaterials";
import { checkButtonText, checkEntries, startBlocked } from "./preflightView";
import "../styles/settingsPage.css";
import "../styles/preflight.css";

export const MAX_TARGET_ROLE = 200;
export const MAX_SENIORITY = 100;
export const MAX_CONTEXT = 12_000;

const RESPONSE_LENGTH_LABELS: Record<ResponseLength, string> = { short: "精简", balanced: "平衡", detailed: "详细" };

export interface PreflightPageProps {
  accessToken: string;
  report: PreflightReport | null;
  isChecking: boolean;
  preferences: AnswerPreferences;
  onPreferencesChange: Dispatch<SetStateAction<AnswerPreferences>>;
  onCheck: () => void;
  requestingPermission: AudioPermission | null;
  onRequestPermission: (permission: AudioPermission) => void;
  onContinue: () => void;
  /** The interview's standing error: a failed check or permission request says why here,
   *  since the settings panel covers the toolbar that shows it otherwise. */
  error?: string;
}

type TextField = "targetRole" | "seniority" | "jobDescription" | "resumeContext";

export function PreflightPage({
  accessToken,
  report,
  isChecking,
  preferences,
  onPreferencesChange,
  onCheck,
  requestingPermission,
  onRequestPermission,
  onContinue,
  error = "",
}: PreflightPageProps) {
  const ids = { length: useId(), role: useId(), seniority: useId(), job: useId(), resume: useId() };
  const edit = (field: TextField | "responseLength", value: string) =>
    onPreferencesChange((latest) => ({ ...latest, [field]: value }));
  const blocked = startBlocked(report);
  const platform = report && typeof report.platform === "string" ? report.platform : "";

  return (
    <div className="settings-page preflight-page">
      <header className="preflight-heading">
        <p className="settings-eyebrow">{localize("开始前")}</p>
        <h2>{localize("确认设备与面试设置")}</h2>
        <p className="settings-muted">{localize("麦克风记录候选人，系统音频记录面试官。设备检查不录音，也不扣积分。")}</p>
      </header>

      <section className="preflight-section" aria-label={localize("设备检查")}>
        <div className="preflight-section-heading">
          <div>
            <h3>{localize("设备检查")}</h3>
            {platform ? <p className="settings-muted preflight-platform">{platform}</p> : null}
          </div>
          <button type="button" className="settings-button" disabled={isChecking} onClick={onCheck}>
            {localize(checkButtonText(isChecking, report))}
          </button>
        </div>
        <div className="preflight-grid">
          {checkEntries(report, requestingPermission).map((entry) => (
            <button
              key={entry.key}
              type="button"
              className={`preflight-item preflight-item-${entry.status}`}
              disabled={entry.disabled}
              onClick={entry.permission ? () => onRequestPermission(entry.permission as AudioPermission) : undefined}
            >
              <span className={`preflight-dot preflight-dot-${entry.status}`} aria-hidden="true" />
              <span className="preflight-item-text">
                <strong>{localize(entry.label)}</strong>
                <span className="preflight-item-detail">{localize(entry.detail)}</span>
              </span>
              {entry.action ? <span className="preflight-item-action">{localize(entry.action)}</span> : null}
            </button>
          ))}
        </div>
        {error ? (
          <p className="settings-error" role="alert">
            {localize(error)}
          </p>
        ) : null}
      </section>

      <section className="preflight-section">
        {accessToken ? <InterviewMaterials accessToken={accessToken} onChange={onPreferencesChange} /> : null}
        <h3>{localize("回答设置")}</h3>
        <div className="preflight-fields">
          <label htmlFor={ids.length}>{localize("回答长度")}</label>
          <select id={ids.length} value={preferences.responseLength} onChange={(event) => edit("responseLength", event.target.value)}>
            {RESPONSE_LENGTHS.map((length) => (
              <option key={length} value={length}>
                {localize(RESPONSE_LENGTH_LABELS[length])}
              </option>
            ))}
          </select>
          <label htmlFor={ids.role}>{localize("目标岗位")}</label>
          <input
            id={ids.role}
            value={preferences.targetRole}
            maxLength={MAX_TARGET_ROLE}
            placeholder={localize("例如：前端工程师")}
            onChange={(event) => edit("targetRole", event.target.value)}
          />
          <label htmlFor={ids.seniority}>{localize("职级")}</label>
          <input
            id={ids.seniority}
            value={preferences.seniority}
            maxLength={MAX_SENIORITY}
            placeholder={localize("例如：Senior")}
            onChange={(event) => edit("seniority", event.target.value)}
          />
        </div>
      </section>

      <section className="preflight-section">
        <h3>{localize("面试上下文")}</h3>
        <p className="settings-muted">{localize("可选，填写后回答会更贴合你的经历与岗位")}</p>
        <div className="preflight-fields">
          <label htmlFor={ids.job}>{localize("岗位描述")}</label>
          <textarea
            id={ids.job}
            rows={4}
            value={preferences.jobDescription}
            maxLength={MAX_CONTEXT}
            placeholder={localize("粘贴 JD 或岗位要求")}
            onChange={(event) => edit("jobDescription", event.target.value)}
          />
          <label htmlFor={ids.resume}>{localize("简历上下文")}</label>
          <textarea
            id={ids.resume}
            rows={4}
            value={preferences.resumeContext}
            maxLength={MAX_CONTEXT}
            placeholder={localize("粘贴本次面试相关经历")}
            onChange={(event) => edit("resumeContext", event.target.value)}
          />
        </div>
      </section>

      <footer className="preflight-footer">
        {blocked ? <p className="settings-muted">{localize("处理阻断项后重新检查")}</p> : null}
        <button type="button" className="settings-button is-primary" disabled={blocked} onClick={onContinue}>
          {localize("进入实时面试")}
        </button>
      </footer>
    </div>
  );
}
