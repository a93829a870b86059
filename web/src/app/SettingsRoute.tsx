// The settings panel's page for the current settings key, with what the root passes to each.
// The root renders it as the overlay shell's child while the panel is open; only the page on
// show is mounted, so switching pages discards the local state of the one left.
import type { Dispatch, ReactNode, SetStateAction } from "react";
import type { AccountSummary } from "../account/accountApi";
import { BudgetPanel } from "../account/BudgetPanel";
import type { InterviewBudget } from "../account/useInterviewBudget";
import type { UiLanguage } from "../i18n/uiLanguage";
import { SETTINGS_PAGE_TITLES, type SettingsPageKey } from "../overlay/settingsTitles";
import type { ModelPoolKind, ModelPools } from "../prefs/modelPools";
import { PreflightPage } from "../preflight/PreflightPage";
import type { AnswerPreferences } from "../prefs/preferences";
import { ReviewPage } from "../review/ReviewPage";
import type { LiveInterview } from "../interview/useLiveInterview";
import { KnowledgePage } from "../knowledge/KnowledgePage";
import { DeviceLinkPanel } from "../link/DeviceLinkPanel";
import type { DeviceLink } from "../link/useDeviceLink";
import { ScreenshotPage } from "../screenshot/ScreenshotPage";
import type { ScreenshotSolver } from "../screenshot/useScreenshotSolver";
import { AppearanceSettings } from "../settings/AppearanceSettings";
import { ModelPoolSettings } from "../settings/ModelPoolSettings";
import { AccountPage, AdvancedPage, LanguagePage, SupportPage } from "../settings/RootPages";
import { SettingsHome } from "../settings/SettingsHome";
import type { PageChange, SettingsFloating, SettingsModels, SettingsUpdate } from "../settings/settingsTypes";
import { TranscriptPane, type TranscriptPaneProps } from "../settings/TranscriptPane";
import { VoiceSettings } from "../settings/VoiceSettings";
import "../styles/screenshot.css";

/** A settings key as the root keeps it: any value that is not a page's key opens "main". */
export function settingsPageKey(value: unknown): SettingsPageKey {
  return typeof value === "string" && Object.hasOwn(SETTINGS_PAGE_TITLES, value) ? (value as SettingsPageKey) : "main";
}

export interface SettingsRouteProps {
  page: SettingsPageKey;
  /** The access token of the signed-in session. */
  token: string;
  uiLanguage: UiLanguage;
  floating: SettingsFloating;
  solver: ScreenshotSolver;
  preferences: AnswerPreferences;
  onPreferencesChange: Dispatch<SetStateAction<AnswerPreferences>>;
  models: SettingsModels;
  onPageChange: PageChange;
  onClose: () => void;
  account: AccountSummary | null | undefined;
  accountName: string;
  onSignOut: () => void;
  onQuit: () => void;
  quitting: boolean;
  /** The phone link, for the pair page. */
  link: DeviceLink;
  update: SettingsUpdate;
  budget: InterviewBudget;
  onTopUp: () => void;
  /** The root's Start; the budget page offers it only while nothing records. */
  onStart: () => void;
  onSolve: () => void;
  recording: boolean;
  pools: ModelPools;
  togglePool: (kind: ModelPoolKind, value: string, checked: boolean) => void;
  onCycleModel: (kind: ModelPoolKind) => void;
  transcript: Pick<TranscriptPaneProps, "segments" | "asrLatencyMs" | "error">;
  /** The listen action: stops a recording, else starts one (or opens the budget). */
  onListen: () => void;
  /** The live interview: its device check and its history. */
  live: Pick<
    LiveInterview,
    | "preflight"
    | "isChecking"
    | "runPreflight"
    | "requestingPermission"
    | "requestAudioPermission"
    | "savedSessions"
    | "historyPage"
    | "historyPages"
    | "historyTotal"
    | "historySearch"
    | "searchHistory"
    | "setHistoryPage"
    | "selectedSession"
    | "isLoadingSession"
    | "error"
    | "selectSavedSession"
  >;
  /** The device check's continue: the live answer on show, the settings closed. */
  onContinue: () => void;
}

export function SettingsRoute(props: SettingsRouteProps): ReactNode {
  const page = settingsPageKey(props.page);
  switch (page) {
    case "main":
      return (
        <SettingsHome
          floating={props.floating}
          solver={props.solver}
          preferences={props.preferences}
          onPreferencesChange={props.onPreferencesChange}
          models={props.models}
          onPage={props.onPageChange}
          onClose={props.onClose}
          name={props.accountName}
          onManage={() => props.onPageChange("account")}
          onSignOut={props.onSignOut}
          onQuit={props.onQuit}
          isQuitting={props.quitting}
          update={props.update}
        />
      );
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
    case "models":
      return <ModelPoolSettings models={props.models} pools={props.pools} toggle={props.togglePool} onCycle={props.onCycleModel} />;
    case "voice":
      return (
        <VoiceSettings
          preferences={props.preferences}
          onChange={props.onPreferencesChange}
          models={props.models}
          onPage={props.onPageChange}
        />
      );
    case "language":
      return <LanguagePage preferences={props.preferences} onPreferencesChange={props.onPreferencesChange} />;
    case "advanced":
      return <AdvancedPage floating={props.floating} solver={props.solver} onPage={props.onPageChange} />;
    case "support":
      return <SupportPage />;
    case "account":
      return (
        <AccountPage
          account={props.account}
          onTopUp={props.onTopUp}
          onSignOut={props.onSignOut}
          update={props.update}
          onBudget={() => props.onPageChange("budget")}
        />
      );
    case "appearance":
      return <AppearanceSettings floating={props.floating} />;
    case "screenshot":
      return <ScreenshotPage solver={props.solver} onSolve={props.onSolve} />;
    case "knowledge":
      return <KnowledgePage accessToken={props.token} />;
    case "transcript":
      return (
        <TranscriptPane
          isCapturing={props.recording}
          segments={props.transcript.segments}
          asrLatencyMs={props.transcript.asrLatencyMs}
          error={props.transcript.error}
          onStart={props.onListen}
          onStop={props.onListen}
        />
      );
    case "preflight":
      return (
        <PreflightPage
          accessToken={props.token}
          report={props.live.preflight}
          isChecking={props.live.isChecking}
          preferences={props.preferences}
          onPreferencesChange={props.onPreferencesChange}
          onCheck={() => void props.live.runPreflight()}
          requestingPermission={props.live.requestingPermission}
          onRequestPermission={(permission) => void props.live.requestAudioPermission(permission)}
          onContinue={props.onContinue}
          error={props.live.error}
        />
      );
    case "review":
      return (
        <ReviewPage
          accessToken={props.token}
          sessions={props.live.savedSessions}
          historyPage={props.live.historyPage}
          historyPages={props.live.historyPages}
          historyTotal={props.live.historyTotal}
          historySearch={props.live.historySearch}
          onHistorySearch={props.live.searchHistory}
          onHistoryPage={props.live.setHistoryPage}
          selectedSession={props.live.selectedSession}
          isLoading={props.live.isLoadingSession}
          error={props.live.error}
          onSelect={props.live.selectSavedSession}
        />
      );
    case "pair":
      return <DeviceLinkPanel link={props.link} />;
  }
}
