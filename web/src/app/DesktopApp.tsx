// Root of the main window: permission onboarding, then sign-in, then the floating overlay with
// its settings pages. Owns which screen and which answer show, the settings panel, the
// window's size for what shows, the answer preferences, and the actions behind the toolbar,
// the shortcuts and the settings pages (capture, solve, listen, quit, sign-out...). Every hook
// is mounted here and receives the access token of the signed-in session ("" when none).
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent } from "react";
import { openTopUpPage } from "../account/accountApi";
import { BudgetNotice } from "../account/BudgetNotice";
import { useAccount } from "../account/useAccount";
import { useBudgetLoader, useInterviewBudget } from "../account/useInterviewBudget";
import { useModelOptions } from "../account/useModelOptions";
import { AccountConnectScreen } from "../auth/AccountConnectScreen";
import { useDesktopAuth } from "../auth/useDesktopAuth";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { buildAnswerContext } from "../interview/answerContext";
import { SAVE_WAIT_LIMIT_MS, useLiveInterview } from "../interview/useLiveInterview";
import { PermissionSetupScreen } from "../onboarding/PermissionSetupScreen";
import { useOnboardingPermissions } from "../onboarding/useOnboardingPermissions";
import { FloatingShell, type AnswerSource } from "../overlay/FloatingShell";
import { permissionFromError } from "../overlay/permissions";
import type { SettingsPageKey } from "../overlay/settingsTitles";
import { ShortcutBindingsContext, useFloatingControls } from "../overlay/useFloatingControls";
import { applyWindowMode, startWindowDrag } from "../overlay/windowMode";
import { errorText, invoke, isDesktopShell } from "../platform/host";
import { exitApp } from "../platform/services";
import { nextPooledModel, useModelPools, type ModelPoolKind } from "../prefs/modelPools";
import {
  ANSWER_PREFERENCES_KEY,
  readAnswerPreferences,
  storedAnswerPreferences,
  type AnswerPreferences,
} from "../prefs/preferences";
import { readStoredJson, writeStoredJson } from "../prefs/storage";
import { useScreenshotSolver } from "../screenshot/useScreenshotSolver";
import { useDesktopUpdater } from "../update/useDesktopUpdater";
import { useDeviceLink } from "../link/useDeviceLink";
import { linkDesktopState } from "./linkDesktopState";
import { usePhoneCommands } from "./phoneDesk";
import { SettingsRoute, settingsPageKey } from "./SettingsRoute";
import { windowSizing } from "./windowSizing";

const SETTINGS_HOME_HEIGHT = 540;
const DEFAULT_TOOLBAR_WIDTH = 320;

function startToolbarDrag(event: PointerEvent<HTMLElement>): void {
  if (event.button !== 0 || !isDesktopShell()) return;
  // A drag that the host cannot start leaves the window where it is; nothing to report.
  startWindowDrag().catch(() => {});
}

function LoadingShell() {
  return (
    <div className="floating-shell">
      <header className="float-toolbar" onPointerDown={startToolbarDrag}>
        <span className="float-loading" role="status">
          {localize("正在连接账户…")}
        </span>
      </header>
    </div>
  );
}

function initialAnswerPreferences(): AnswerPreferences {
  const locale = typeof navigator === "undefined" ? "" : navigator.language ?? "";
  return readAnswerPreferences(readStoredJson(ANSWER_PREFERENCES_KEY), locale.toLowerCase());
}

/** The answer preferences with the fields that belong to the signed-in user emptied. */
export function withoutUserFields(preferences: AnswerPreferences): AnswerPreferences {
  return {
    ...preferences,
    targetRole: "",
    seniority: "",
    resumeContext: "",
    jobDescription: "",
    extraRequirements: "",
    hotwords: [],
  };
}

const layoutFailure = (failure: unknown) => (failure instanceof Error ? failure.message : localize("无法调整浮窗"));

export function DesktopApp() {
  const uiLanguage = useUiLanguage();
  const permissions = useOnboardingPermissions();
  const auth = useDesktopAuth({ enabled: permissions.ready });
  const token = auth.session.accessToken ?? "";
  const signedIn = auth.state === "signed-in";

  const [quitting, setQuitting] = useState(false);
  const quittingRef = useRef(false);
  const signingOut = useRef(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsPage, setSettingsPageState] = useState<SettingsPageKey>("main");
  // Whatever asks for a page, a key that names none opens the home page.
  const setSettingsPage = useCallback((key: SettingsPageKey) => setSettingsPageState(settingsPageKey(key)), []);
  const [answerSource, setAnswerSource] = useState<AnswerSource>("live");
  const [toolbarWidth, setToolbarWidth] = useState(DEFAULT_TOOLBAR_WIDTH);
  const [appError, setAppError] = useState("");
  const [settingsHomeHeight, setSettingsHomeHeight] = useState(SETTINGS_HOME_HEIGHT);
  const [answerPreferences, setAnswerPreferences] = useState(initialAnswerPreferences);

  useEffect(() => {
    writeStoredJson(ANSWER_PREFERENCES_KEY, storedAnswerPreferences(answerPreferences));
  }, [answerPreferences]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    // The tray keeps its texts when this fails; nothing else depends on it.
    invoke("set_interface_language", { language: uiLanguage }).catch(() => {});
  }, [uiLanguage]);

  const modelOptions = useModelOptions(token);
  const { account, refresh: refreshAccount } = useAccount(token);
  const onCreditsChanged = useCallback(() => {
    void refreshAccount();
  }, [refreshAccount]);
  const live = useLiveInterview({
    accessToken: token,
    preferences: answerPreferences,
    onCreditsChanged,
    renewSession: auth.renew,
  });
  const solver = useScreenshotSolver(token, answerPreferences.language, onCreditsChanged);
  const recording = live.isCapturing;
  const saving = live.isSaving;
  const loadBudget = useBudgetLoader(token, refreshAccount);
  const budget = useInterviewBudget({
    identity: token,
    active: recording,
    load: loadBudget,
    observedBalance: account?.remainingCredits,
    voice: answerPreferences.modelChoice || "auto",
    screenshot: solver.modelChoice,
  });
  const update = useDesktopUpdater(
    permissions.ready && auth.state !== "waiting" && !recording && !live.isAnswering && solver.busy === "",
  );
  const { pools, toggle: togglePool } = useModelPools();

  // Derived on every render.
  const shownAnswer = answerSource === "live" ? live.answer : solver.answer;
  const currentQuestion = useMemo(
    () => buildAnswerContext(live.segments, "manual").latestQuestion?.text || undefined,
    [live.segments],
  );
  const shownError = appError || (answerSource === "live" ? live.error : solver.error);
  const permissionPanel = permissionFromError(shownError) === "screenRecording";
  const busyText = solver.busy || (live.isAnswering ? localize("正在生成回答…") : "");

  // The actions read the newest values: shortcuts and pages may call them at any time.
  const now = { live, solver, budget, answerPreferences, modelOptions, pools, uiLanguage };
  const latest = useRef(now);
  latest.current = now;

  const closeSettings = () => setSettingsOpen(false);
  const openPage = (page: SettingsPageKey) => {
    setSettingsPage(page);
    setSettingsOpen(true);
  };
  const openBudget = () => {
    openPage("budget");
    void latest.current.budget.refresh();
  };
  const start = () => {
    const { budget: current, live: interview } = latest.current;
    if (!current.canStart || current.loading || interview.isCapturing) return;
    setAnswerSource("live");
    closeSettings();
    return interview.startCapture();
  };
  const cycleModel = (kind: ModelPoolKind) => {
    const { answerPreferences: preferences, solver: screenshots, modelOptions: options, pools: pooled } = latest.current;
    const current = kind === "voice" ? preferences.modelChoice || "auto" : screenshots.modelChoice;
    const offered = options[kind].map((option) => option.value);
    const next = nextPooledModel<string>(current, pooled[kind], offered);
    if (!next) return;
    if (kind === "voice") {
      setAnswerPreferences((previous) => ({ ...previous, modelChoice: next as AnswerPreferences["modelChoice"] }));
    } else {
      screenshots.setModelChoice(next as typeof screenshots.modelChoice);
    }
  };
  const topUp = () => {
    openTopUpPage(latest.current.uiLanguage).catch((failure: unknown) => setAppError(errorText(failure)));
  };

  // A quit, and a sign-out, wait for the recording's last results and uploads only so long,
  // then send the interview's finish (within its own limit) before they go on: the saved
  // interview is complete and finished, and neither hangs on a slow network.
  const quit = async () => {
    if (quittingRef.current) return;
    quittingRef.current = true;
    setQuitting(true);
    try {
      await latest.current.live.stopCapture({ saveWithinMs: SAVE_WAIT_LIMIT_MS }).catch(() => {});
      await exitApp(0);
    } catch (failure) {
      setAppError(localize("无法退出应用：{0}", errorText(failure)));
      quittingRef.current = false;
      setQuitting(false);
    }
  };

  // From its first step a sign-out refuses the phone's commands and ends the phone link, so
  // that no phone drives or watches a desktop whose user is leaving; the fields that belong
  // to the signed-in user are cleared only once the sign-out has succeeded, so that a failed
  // one keeps them.
  const signOut = async () => {
    if (signingOut.current) return;
    signingOut.current = true;
    link.stop();
    try {
      await latest.current.live.stopCapture({ saveWithinMs: SAVE_WAIT_LIMIT_MS });
      latest.current.live.resetView();
      await auth.disconnect();
      setAnswerPreferences(withoutUserFields);
    } catch (failure) {
      setAppError(errorText(failure));
    } finally {
      signingOut.current = false;
    }
  };

  const actions = {
    capture: () => {
      setAnswerSource("screenshot");
      setSettingsPage("screenshot");
      closeSettings();
      return latest.current.solver.capture();
    },
    solve: () => {
      setAnswerSource("screenshot");
      closeSettings();
      return latest.current.solver.solve();
    },
    debug: () => {
      if (!latest.current.solver.answer) return;
      setAnswerSource("screenshot");
      closeSettings();
      return latest.current.solver.solve("debug");
    },
    reset: () => {
      if (latest.current.solver.busy) return;
      latest.current.solver.clear();
      latest.current.live.resetView();
      closeSettings();
      setAppError("");
    },
    answer: () => {
      setAnswerSource("live");
      closeSettings();
      void latest.current.live.answerCurrentQuestion();
    },
    codeAnswer: () => {
      setAnswerSource("live");
      closeSettings();
      void latest.current.live.answerCurrentQuestion("code");
    },
    listen: () => {
      const { live: interview, budget: current } = latest.current;
      setAnswerSource("live");
      closeSettings();
      if (interview.isCapturing) return interview.stopCapture();
      if (current.canStart && !current.loading && !current.lowBalance) return start();
      openBudget();
    },
    deleteScreenshot: () => {
      const { solver: screenshots } = latest.current;
      screenshots.remove(screenshots.images.length - 1);
    },
    knowledge: () => openPage("knowledge"),
    voiceModel: () => cycleModel("voice"),
    screenshotModel: () => cycleModel("screenshot"),
    quit,
  };

  const onPhoneCommand = usePhoneCommands({
    quitGuard: quittingRef,
    signingOut,
    busyText,
    isRecording: live.isRecordingNow,
    uiLanguage,
    budget: { canStart: budget.canStart, loading: budget.loading, lowBalance: budget.lowBalance },
    screenshotCount: solver.images.length,
    currentQuestion,
    models: modelOptions,
    showLive: () => {
      setAnswerSource("live");
      closeSettings();
    },
    showScreenshot: () => {
      setAnswerSource("screenshot");
      closeSettings();
    },
    openBudget,
    startCapture: () => latest.current.live.startCapture(),
    stopCapture: () => latest.current.live.stopCapture(),
    answerCurrentQuestion: () => latest.current.live.answerCurrentQuestion(),
    captureFullScreen: () => latest.current.solver.capture({ fullScreen: true }),
    solve: () => latest.current.solver.solve(),
    removeLastScreenshot: actions.deleteScreenshot,
    setPreferences: setAnswerPreferences,
    setSolveMode: solver.setMode,
    setProgrammingLanguage: solver.setProgrammingLanguage,
    setScreenshotModel: solver.setModelChoice,
  });
  const link = useDeviceLink({
    accessToken: token,
    answer: shownAnswer,
    source: answerSource,
    segments: live.segments,
    desktopState: linkDesktopState({
      recording,
      busyText,
      screenshotCount: solver.images.length,
      liveError: live.error,
      solverError: solver.error,
      preferences: answerPreferences,
      solver: { mode: solver.mode, programmingLanguage: solver.programmingLanguage, modelChoice: solver.modelChoice },
      models: modelOptions,
    }),
    onCommand: onPhoneCommand,
  });

  const floating = useFloatingControls({
    enabled: signedIn,
    onAnswer: actions.answer,
    onListen: actions.listen,
    onCapture: actions.capture,
    onSolve: actions.solve,
    onDeleteScreenshot: actions.deleteScreenshot,
    onDebug: actions.debug,
    onReset: actions.reset,
    onKnowledge: actions.knowledge,
    onVoiceModel: actions.voiceModel,
    onScreenshotModel: actions.screenshotModel,
    onCodeAnswer: actions.codeAnswer,
    onQuit: actions.quit,
  });

  // Window sizing: the window keeps its size and place while the sign-in state loads.
  const sizing = windowSizing({
    signedIn: permissions.ready && signedIn,
    permissionPanel,
    settingsOpen,
    settingsPage,
    settingsHomeHeight,
    budgetWarning: budget.warning,
    toolbarWidth,
    screenshots: solver.images.length,
    answer: shownAnswer !== "",
    screenshotAnswer: answerSource === "screenshot",
    hasOtherAnswer: live.answer !== "" || solver.answer !== "",
    question: currentQuestion !== undefined,
    // The saving note takes the listening status's place.
    recording: recording || saving,
    busy: busyText !== "",
    error: shownError !== "",
  });
  const sizingRef = useRef(sizing);
  sizingRef.current = sizing;
  // The framed window is sized and centred again only when the screen changes, not on every
  // change behind it; while the sign-in state loads it keeps its size and place.
  const keepsWindow = permissions.ready && auth.state === "loading";
  const sizingKey = keepsWindow ? "" : sizing.floating ? JSON.stringify(sizing) : `framed ${auth.state} ${permissions.ready}`;
  useEffect(() => {
    if (!sizingKey) return;
    const { floating: float, height, width, content } = sizingRef.current;
    if (!float) setSettingsOpen(false);
    applyWindowMode(float, height, width, content).catch((failure: unknown) => setAppError(layoutFailure(failure)));
  }, [sizingKey]);

  // The settings home's natural height, measured while it shows.
  const measureHome = settingsOpen && settingsPage === "main" && !permissionPanel && signedIn;
  useEffect(() => {
    if (!measureHome) return;
    const home = document.querySelector(".desktop-settings-root");
    if (!home || typeof ResizeObserver === "undefined") return;
    const store = () => setSettingsHomeHeight(Math.ceil(home.getBoundingClientRect().height));
    store();
    const observer = new ResizeObserver(store);
    observer.observe(home);
    return () => observer.disconnect();
  }, [measureHome]);

  if (!permissions.ready) {
    return <PermissionSetupScreen permissions={{ ...permissions, error: appError || permissions.error }} onQuit={() => void quit()} />;
  }
  if (auth.state === "loading") return <LoadingShell />;
  if (!signedIn) {
    return (
      <AccountConnectScreen
        state={auth.state}
        authorization={auth.authorization}
        error={auth.error || appError}
        onConnect={() => void auth.connect()}
        onRetry={() => void auth.retry()}
        update={update}
      />
    );
  }

  const answerAction = answerSource === "live" ? actions.answer : actions.solve;
  const settingsUpdate = {
    ...update,
    onCheck: () => void update.checkForUpdate(),
    onInstall: () => void update.installUpdate(),
  };
  return (
    <ShortcutBindingsContext.Provider value={floating.bindings}>
      <FloatingShell
        answer={shownAnswer}
        answerSource={answerSource}
        onAnswerSourceChange={setAnswerSource}
        currentQuestion={currentQuestion}
        answerLatencyMs={live.answerLatencyMs}
        segments={live.segments}
        isCapturing={recording}
        saving={saving}
        busy={busyText}
        status={live.connectionLabel}
        error={shownError}
        images={solver.images}
        onDeleteScreenshot={solver.remove}
        onSolve={() => void actions.solve()}
        onDebug={() => void actions.debug()}
        onReset={actions.reset}
        onDismissPermission={() => {
          solver.dismissError();
          setAppError("");
        }}
        showBudgetNotice={budget.warning}
        budgetNotice={<BudgetNotice budget={budget} locale={uiLanguage} onDetails={openBudget} onBuy={topUp} />}
        onToolbarWidth={(width) => setToolbarWidth(Math.ceil(width))}
        hasAnswers={live.answer !== "" || solver.answer !== ""}
        settingsOpen={settingsOpen}
        settingsPage={settingsPage}
        onSettingsPageChange={setSettingsPage}
        onPair={() => {
          // The pair page shows the link; an idle link starts at once, so the code is there.
          openPage("pair");
          if (link.status === "idle") link.start();
        }}
        onSettingsToggle={() => {
          setSettingsPage("main");
          setSettingsOpen((open) => !open);
        }}
        onCapture={() => void actions.capture()}
        onListen={() => void actions.listen()}
        onAnswer={() => void answerAction()}
      >
        {settingsOpen ? (
          <SettingsRoute
            page={settingsPage}
            token={token}
            uiLanguage={uiLanguage}
            floating={floating}
            solver={solver}
            preferences={answerPreferences}
            onPreferencesChange={setAnswerPreferences}
            models={modelOptions}
            onPageChange={setSettingsPage}
            onClose={closeSettings}
            account={account}
            accountName={account?.name || localize("我的账户")}
            onSignOut={() => void signOut()}
            onQuit={() => void quit()}
            quitting={quitting}
            link={link}
            update={settingsUpdate}
            budget={budget}
            onTopUp={topUp}
            onStart={() => void start()}
            onSolve={() => void actions.solve()}
            recording={recording}
            pools={pools}
            togglePool={togglePool}
            onCycleModel={cycleModel}
            transcript={{ segments: live.segments, asrLatencyMs: live.asrLatencyMs, error: live.error }}
            onListen={() => void actions.listen()}
            live={live}
            onContinue={() => {
              setAnswerSource("live");
              closeSettings();
            }}
          />
        ) : null}
      </FloatingShell>
    </ShortcutBindingsContext.Provider>
  );
}
