// The first screen: one row per permission with a button to its settings page, the hint
// that the screen checks again by itself, and the footer. It is left automatically once
// everything is in place (the root switches to sign-in).
import { SetupHeader } from "../i18n/LanguageSelect";
import { localize } from "../i18n/uiLanguage";
import "../styles/signin.css";
import {
  ONBOARDING_PERMISSIONS,
  PERMISSION_LABELS,
  PERMISSION_PURPOSES,
  isPermissionComplete,
  type SystemPermission,
} from "./permissions";
import type { OnboardingPermissionsState } from "./useOnboardingPermissions";

export interface PermissionSetupScreenProps {
  permissions: OnboardingPermissionsState;
  onQuit: () => void;
}

function PermissionRow({ permission, permissions }: { permission: SystemPermission; permissions: OnboardingPermissionsState }) {
  const { report, requesting, request } = permissions;
  const state = report ? report[permission] : "unknown";
  const complete = report !== null && isPermissionComplete(state);
  return (
    <li className="permission-row" data-complete={complete ? "true" : "false"}>
      <span className="permission-indicator" aria-hidden="true">
        {complete ? "✓" : "○"}
      </span>
      <div className="permission-text">
        <strong>{localize(PERMISSION_LABELS[permission])}</strong>
        <span>{localize(PERMISSION_PURPOSES[permission])}</span>
        {permission === "microphone" && report?.platform === "windows" && !complete ? (
          <small className="permission-note">{localize("请开启“麦克风访问权限”和“允许桌面应用访问麦克风”。")}</small>
        ) : null}
        {report && state === "unknown" ? (
          <small className="permission-note">{localize("暂时无法确认权限，请检查系统设置后重试。")}</small>
        ) : null}
      </div>
      {complete ? (
        <span className="permission-status">{state === "notRequired" ? localize("此系统无需授权") : localize("已授权")}</span>
      ) : (
        <button
          type="button"
          className="setup-secondary"
          disabled={requesting !== null || report === null}
          onClick={() => void request(permission)}
        >
          {requesting === permission ? localize("等待系统确认…") : localize("去授权")}
        </button>
      )}
    </li>
  );
}

export function PermissionSetupScreen({ permissions, onQuit }: PermissionSetupScreenProps) {
  const { checking, requesting, error, check } = permissions;
  return (
    <main className="setup-screen onboarding-screen">
      <section className="setup-card onboarding-card">
        <SetupHeader />
        <ol className="setup-steps" aria-label={localize("开始使用")}>
          <li aria-current="step">
            <span>1</span>
            {localize("系统授权")}
          </li>
          <li>
            <span>2</span>
            {localize("登录账户")}
          </li>
        </ol>
        <h1 className="setup-title">{localize("先完成授权，再登录")}</h1>
        <p className="setup-lead">{localize("先为截图和实时转写做好准备。授权检查不会录音、截图或扣除积分。")}</p>
        <ul className="permission-list">
          {ONBOARDING_PERMISSIONS.map((permission) => (
            <PermissionRow key={permission} permission={permission} permissions={permissions} />
          ))}
        </ul>
        <p className="setup-note">
          {localize("在系统设置中允许 Corvane，返回后会自动检查。若系统提示重新启动，请重启应用后继续。")}
        </p>
        {error ? (
          <p className="setup-alert" role="alert">
            {localize(error)}
          </p>
        ) : null}
        <footer className="setup-footer">
          <button type="button" className="setup-secondary" onClick={onQuit}>
            {localize("退出应用")}
          </button>
          <button type="button" className="setup-secondary" disabled={checking || requesting !== null} onClick={() => void check()}>
            {checking ? localize("检查中…") : localize("重新检查")}
          </button>
          <button type="button" className="setup-primary" disabled>
            {localize("完成授权后登录")}
          </button>
        </footer>
      </section>
    </main>
  );
}
