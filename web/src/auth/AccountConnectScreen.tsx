// The sign-in screen: the pitch, the browser confirmation code while a sign-in waits, the
// connect button, the error with a retry, the update widget, and the feature list.
import { SetupHeader } from "../i18n/LanguageSelect";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { UpdateWidget } from "../update/UpdateWidget";
import type { DesktopUpdater } from "../update/useDesktopUpdater";
import type { DeviceAuthorization } from "./signInRules";
import type { DesktopAuthState } from "./useDesktopAuth";
import "../styles/signin.css";

export const SIGN_IN_FEATURES = [
  {
    number: "01",
    title: "双通道实时转写",
    description: "同时记录面试官与候选人的对话，问题与回答一目了然。",
  },
  {
    number: "02",
    title: "问题出现，答案跟上",
    description: "结合你的简历与目标岗位，实时生成更贴合经历的回答建议。",
  },
  {
    number: "03",
    title: "面试结束，随时复盘",
    description: "自动保留转录原文与复盘记录，方便回顾每一次表现。",
  },
] as const;

export interface AccountConnectScreenProps {
  state: DesktopAuthState;
  authorization: DeviceAuthorization | null;
  error: string;
  onConnect: () => void;
  onRetry: () => void;
  update: DesktopUpdater;
}

function connectLabel(state: DesktopAuthState): string {
  if (state === "loading") return localize("正在检查登录…");
  if (state === "waiting") return localize("等待浏览器确认…");
  return localize("登录并开始使用");
}

export function AccountConnectScreen({ state, authorization, error, onConnect, onRetry, update }: AccountConnectScreenProps) {
  // Its texts, the kept error among them, follow the interface language wherever it is shown.
  useUiLanguage();
  const { checkForUpdate, installUpdate, ...updateState } = update;
  return (
    <main className="setup-screen signin-screen">
      <section className="setup-card signin-card">
        <SetupHeader />
        <p className="setup-eyebrow">CORVANE DESKTOP</p>
        <p className="signin-step">{localize("系统授权已完成 · 第 2 步：登录账户")}</p>
        <h1 className="setup-title">{localize("面试进行中，也能从容作答")}</h1>
        <p className="setup-lead">{localize("实时听懂面试问题，结合你的经历生成回答建议，让每一次表达更有把握。")}</p>
        {authorization ? (
          <div className="signin-code">
            <span>{localize("浏览器确认码")}</span>
            <strong className="signin-user-code">{authorization.userCode}</strong>
            <span>{localize("已打开浏览器，确认后客户端会自动继续")}</span>
          </div>
        ) : null}
        <button
          type="button"
          className="setup-primary signin-connect"
          disabled={state === "loading" || state === "waiting"}
          onClick={onConnect}
        >
          {connectLabel(state)}
        </button>
        {authorization ? null : <p className="setup-note">{localize("将在系统浏览器中安全登录")}</p>}
        {error ? (
          <div className="signin-error">
            <p className="setup-alert" role="alert">
              {localize(error)}
            </p>
            <button type="button" className="setup-secondary" onClick={onRetry}>
              {localize("重试登录检查")}
            </button>
          </div>
        ) : null}
        <UpdateWidget {...updateState} onCheck={() => void checkForUpdate()} onInstall={() => void installUpdate()} />
      </section>
      <aside className="signin-side">
        <p className="setup-eyebrow">INTERVIEW COPILOT</p>
        <p className="signin-side-title">{localize("从开场到复盘，全程陪你")}</p>
        <ol className="signin-features">
          {SIGN_IN_FEATURES.map((feature) => (
            <li key={feature.number}>
              <span className="signin-feature-number" aria-hidden="true">
                {feature.number}
              </span>
              <div>
                <h2>{localize(feature.title)}</h2>
                <p>{localize(feature.description)}</p>
              </div>
            </li>
          ))}
        </ol>
      </aside>
    </main>
  );
}
