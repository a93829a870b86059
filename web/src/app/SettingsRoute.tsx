// The settings panel's page for the current key. Pages that are not built yet show a
// placeholder with the page's title; the settings home lists every page and carries the
// account's sign-out and the quit button.
import type { ReactNode } from "react";
import { BudgetPanel } from "../account/BudgetPanel";
import type { InterviewBudget } from "../account/useInterviewBudget";
import { localize, type UiLanguage } from "../i18n/uiLanguage";
import { KnowledgePage } from "../knowledge/KnowledgePage";
import { SETTINGS_PAGE_TITLES, settingsPageTitle, type SettingsPageKey } from "../overlay/settingsTitles";
import { ScreenshotPage } from "../screenshot/ScreenshotPage";
import type { ScreenshotSolver } from "../screenshot/useScreenshotSolver";
import "../styles/screenshot.css";

export interface SettingsRouteProps {
  page: SettingsPageKey;
  /** The access token of the signed-in session. */
  token: string;
  uiLanguage: UiLanguage;
  budget: InterviewBudget;
  solver: ScreenshotSolver;
  recording: boolean;
  quitting: boolean;
  accountName: string;
  onPageChange: (page: SettingsPageKey) => void;
  onSolve: () => void;
  onStart: () => void;
  onTopUp: () => void;
  onSignOut: () => void;
  onQuit: () => void;
}

const HOME_LINKS = (Object.keys(SETTINGS_PAGE_TITLES) as SettingsPageKey[]).filter((key) => key !== "main");

function SettingsHome(props: SettingsRouteProps) {
  return (
    <div className="desktop-settings-root">
      <p className="settings-account">{props.accountName}</p>
      <nav className="settings-links" aria-label={localize("设置")}>
        {HOME_LINKS.map((key) => (
          <button key={key} type="button" onClick={() => props.onPageChange(key)}>
            {settingsPageTitle(key)}
          </button>
        ))}
      </nav>
      <div className="settings-home-actions">
        <button type="button" className="settings-sign-out" onClick={props.onSignOut}>
          {localize("退出登录")}
        </button>
        <button type="button" className="settings-quit" disabled={props.quitting} onClick={props.onQuit}>
          {localize("退出应用")}
        </button>
      </div>
    </div>
  );
}

function Placeholder({ page }: { page: SettingsPageKey }) {
  return (
    <div className="settings-placeholder" data-settings-page={page}>
      <p>{settingsPageTitle(page)}</p>
    </div>
  );
}

export function SettingsRoute(props: SettingsRouteProps): ReactNode {
  switch (props.page) {
    case "main":
      return <SettingsHome {...props} />;
    case "budget":
      return (
        <BudgetPanel
          budget={props.budget}
          locale={props.uiLanguage}
          onBuy={props.onTopUp}
          active={props.recording}
          onStart={props.recording ? undefined : props.onStart}
        />
      );
    case "screenshot":
      return <ScreenshotPage solver={props.solver} onSolve={props.onSolve} />;
    case "knowledge":
      return <KnowledgePage accessToken={props.token} />;
    default:
      return <Placeholder page={props.page} />;
  }
}
