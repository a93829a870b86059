// The signed-in overlay: the thumbnail strip, the toolbar and one panel at a time (the
// screen-recording permission panel, the settings panel or the answer surface). The answer
// view follows its bottom while an answer streams, unless the user scrolled away.
import { useCallback, useEffect, useMemo, useRef, type ReactNode } from "react";
import { localize } from "../i18n/uiLanguage";
import type { ShortcutAction } from "./accelerators";
import { AnswerMarkdown } from "./AnswerMarkdown";
import { FloatIcon } from "./FloatIcon";
import { FloatingToolbar } from "./FloatingToolbar";
import { PermissionNotice } from "./PermissionNotice";
import { permissionFromError } from "./permissions";
import { ScreenshotQueue, type ScreenshotImage } from "./ScreenshotQueue";
import { settingsPageTitle, type SettingsPageKey } from "./settingsTitles";
import { useActionKeys } from "./ShortcutKeys";
import { ANSWER_SCROLL_EVENT, dispatchAnswerScroll, type AnswerScrollDetail } from "./useFloatingControls";

export type AnswerSource = "live" | "screenshot";

/** A transcript segment as the shell shows it. */
export interface ShellSegment {
  id: string;
  source: "microphone" | "system";
  text: string;
}

export interface FloatingShellProps {
  answer: string;
  answerSource: AnswerSource;
  onAnswerSourceChange?: (source: AnswerSource) => void;
  currentQuestion?: string;
  answerLatencyMs?: number | null;
  segments?: readonly ShellSegment[];
  isCapturing: boolean;
  /** A stopped recording's interview is still being saved. */
  saving?: boolean;
  busy: string;
  status?: string;
  error: string;
  images: readonly ScreenshotImage[];
  onDeleteScreenshot?: (index: number) => void;
  onSolve?: () => void;
  onToolbarWidth?: (width: number) => void;
  hasAnswers?: boolean;
  settingsOpen: boolean;
  settingsPage: SettingsPageKey;
  onSettingsPageChange?: (key: SettingsPageKey) => void;
  onSettingsToggle?: () => void;
  onPair?: () => void;
  onCapture?: () => void;
  onListen?: () => void;
  onAnswer?: () => void;
  onDebug?: () => void;
  onReset?: () => void;
  onDismissPermission?: () => void;
  children?: ReactNode;
  budgetNotice?: ReactNode;
  showBudgetNotice?: boolean;
}

/** Follow the bottom while the view is closer to it than this. */
export const FOLLOW_DISTANCE = 48;
export const SCROLL_STEP = 64;
export const PAGE_FRACTION = 0.9;
/** A scroll this soon after the user's wheel, key or touch is the user's. */
const USER_SCROLL_WINDOW_MS = 600;
/** Frames that the view keeps following a height that changes after new text. */
const FOLLOW_FRAMES = 8;

function KeyHint({ label, first, second }: { label: string; first: ShortcutAction; second: ShortcutAction }) {
  const before = useActionKeys(first).join(" ");
  const after = useActionKeys(second).join(" ");
  return (
    <span className="float-answer-hint">
      {label}
      ：
      {before} / {after}
    </span>
  );
}

function Pagination() {
  const upKeys = useActionKeys("pageUp").join(" + ");
  const downKeys = useActionKeys("pageDown").join(" + ");
  const previous = localize("上一页");
  const next = localize("下一页");
  return (
    <div className="float-answer-pagination" data-mouse-interactive="true">
      <button type="button" aria-label={previous} title={`${previous} · ${upKeys}`} onClick={() => dispatchAnswerScroll(-1, true)}>
        ‹
      </button>
      <KeyHint label={localize("滚动")} first="scrollUp" second="scrollDown" />
      <KeyHint label={localize("字号")} first="fontDown" second="fontUp" />
      <button type="button" aria-label={next} title={`${next} · ${downKeys}`} onClick={() => dispatchAnswerScroll(1, true)}>
        ›
      </button>
    </div>
  );
}

const RTL_CHARACTER = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;
const STRONG_CHARACTER = /[A-Za-z\u00C0-\u024F\u0370-\u08FF\u0900-\u1FFF\u2E80-\uD7FF\uF900-\uFAFF\uFB1D-\uFDFF\uFE70-\uFEFF]/;

/** "rtl" or "ltr" by the text's first strong directional character, as dir="auto" decides. */
export function textDirection(text: string): "ltr" | "rtl" {
  const strong = STRONG_CHARACTER.exec(text);
  return strong && RTL_CHARACTER.test(strong[0]) ? "rtl" : "ltr";
}

function TranscriptLine({ segment, tag }: { segment: ShellSegment; tag: string }) {
  return (
    <p className="float-transcript-line" data-source={segment.source}>
      <span className="float-transcript-tag">{tag}</span>
      <span className="float-transcript-text" dir="auto" title={segment.text}>
        {segment.text}
      </span>
    </p>
  );
}

function lastOf(segments: readonly ShellSegment[], source: ShellSegment["source"]): ShellSegment | undefined {
  for (let index = segments.length - 1; index >= 0; index -= 1) {
    if (segments[index].source === source) return segments[index];
  }
  return undefined;
}

export function FloatingShell(props: FloatingShellProps) {
  const {
    answer,
    answerSource,
    onAnswerSourceChange,
    currentQuestion,
    answerLatencyMs,
    segments = [],
    isCapturing,
    saving = false,
    busy,
    status,
    error,
    images,
    onDeleteScreenshot,
    onSolve,
    onToolbarWidth,
    hasAnswers = false,
    settingsOpen,
    settingsPage,
    onSettingsPageChange,
    onSettingsToggle,
    onPair,
    onCapture,
    onListen,
    onAnswer,
    onDebug,
    onReset,
    onDismissPermission,
    children,
    budgetNotice,
    showBudgetNotice = false,
  } = props;

  const screenshotResult = answerSource === "screenshot" && answer !== "";
  // Stable actions for the toolbar and the strip, so an answer streaming in re-renders neither.
  const latest = useRef(props);
  latest.current = props;
  const actions = useMemo(
    () => ({
      onCapture: () => latest.current.onCapture?.(),
      onSolve: () => latest.current.onSolve?.(),
      onDeleteLast: () => latest.current.onDeleteScreenshot?.(latest.current.images.length - 1),
      onDeleteScreenshot: (index: number) => latest.current.onDeleteScreenshot?.(index),
      onListen: () => latest.current.onListen?.(),
      onAnswer: () => latest.current.onAnswer?.(),
      onSettingsToggle: () => latest.current.onSettingsToggle?.(),
      onPair: () => latest.current.onPair?.(),
      onToolbarWidth: (width: number) => latest.current.onToolbarWidth?.(width),
      onDebug: () => latest.current.onDebug?.(),
      onReset: () => latest.current.onReset?.(),
    }),
    [],
  );
  // The direction of the answer's first strong character; decided once per answer start, as
  // dir="auto" would decide it, without the engine re-checking the growing text each frame.
  const answerHead = answer.slice(0, 400);
  const answerDirection = useMemo(() => textDirection(answerHead), [answerHead]);
  const scrollBox = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const previousSource = useRef<AnswerSource | null>(null);
  const previousAnswer = useRef("");

  const pendingFollow = useRef(0);
  // Only the user's scrolling decides whether to follow: the view's own scrolls, and the
  // engine's corrections while blocks get laid out, do not.
  const userScroll = useRef({ held: false, until: 0 });
  const toBottom = useCallback(() => {
    const box = scrollBox.current;
    if (box && follow.current && box.scrollTop !== box.scrollHeight - box.clientHeight) {
      box.scrollTop = box.scrollHeight;
    }
  }, []);
  // After each commit of new text: follow it now; and once the text rests, for a few more
  // frames, in which a late layout may still change the height. While text streams in, every
  // commit follows anyway, and no extra layout is forced between commits.
  const onRendered = useCallback(() => {
    toBottom();
    cancelAnimationFrame(pendingFollow.current);
    let frames = FOLLOW_FRAMES;
    const again = () => {
      pendingFollow.current = 0;
      if (!follow.current) return;
      toBottom();
      frames -= 1;
      if (frames > 0) pendingFollow.current = requestAnimationFrame(again);
    };
    // Two frames on: a commit in the next frame cancels this before it runs.
    pendingFollow.current = requestAnimationFrame(() => {
      pendingFollow.current = requestAnimationFrame(again);
    });
  }, [toBottom]);
  useEffect(() => () => cancelAnimationFrame(pendingFollow.current), []);

  useEffect(() => {
    const reset = answerSource !== previousSource.current || previousAnswer.current === "";
    if (reset) follow.current = answerSource === "live";
    const box = scrollBox.current;
    if (box) {
      if (reset && answerSource === "screenshot") box.scrollTop = 0;
      else toBottom();
    }
    previousSource.current = answerSource;
    previousAnswer.current = answer;
  }, [answer, answerSource, settingsOpen, toBottom]);

  useEffect(() => {
    const onScrollRequest = (event: Event) => {
      const detail = (event as CustomEvent<AnswerScrollDetail>).detail;
      const box = scrollBox.current;
      follow.current = false;
      if (!box || !detail) return;
      const direction = Number(detail.direction) || 0;
      // The scroll that follows is the user's: back at the bottom, the view follows again.
      userScroll.current.until = performance.now() + USER_SCROLL_WINDOW_MS;
      box.scrollBy({ top: direction * (detail.page ? PAGE_FRACTION * box.clientHeight : SCROLL_STEP) });
    };
    window.addEventListener(ANSWER_SCROLL_EVENT, onScrollRequest);
    return () => window.removeEventListener(ANSWER_SCROLL_EVENT, onScrollRequest);
  }, []);

  useEffect(() => {
    if (!settingsOpen) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onSettingsToggle?.();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [settingsOpen, onSettingsToggle]);

  const markUserScroll = () => {
    userScroll.current.until = performance.now() + USER_SCROLL_WINDOW_MS;
  };
  const onUserScroll = () => {
    const box = scrollBox.current;
    const user = userScroll.current;
    if (!box || (!user.held && performance.now() > user.until)) return;
    follow.current = box.scrollHeight - box.scrollTop - box.clientHeight < FOLLOW_DISTANCE;
  };

  const shellClass = ["floating-shell", settingsOpen ? "settings-open" : "", screenshotResult ? "screenshot-result" : ""]
    .filter(Boolean)
    .join(" ");
  const notice = showBudgetNotice ? budgetNotice : null;
  const savingNote = saving ? (
    <p className="float-listening-status float-saving" role="status">
      {localize("正在保存面试记录…")}
    </p>
  ) : null;

  let panel: ReactNode = null;
  if (permissionFromError(error) === "screenRecording") {
    panel = (
      <section
        className="float-settings-panel float-permission-panel"
        aria-label={localize("屏幕录制权限")}
        data-mouse-interactive="true"
      >
        <div className="float-permission-heading">
          <h2>{localize("允许屏幕录制后即可截图")}</h2>
          <button type="button" aria-label={localize("关闭权限提示")} onClick={onDismissPermission}>
            <FloatIcon name="close" />
          </button>
        </div>
        <PermissionNotice error={error} />
        <p className="float-permission-retry">
          {localize("授权后返回这里")}
          <button type="button" onClick={onCapture}>
            {localize("重新截图")}
          </button>
        </p>
      </section>
    );
  } else if (settingsOpen) {
    const main = settingsPage === "main";
    panel = (
      <section
        id="float-settings"
        className={`float-settings-panel ${main ? "compact-root-panel" : "settings-detail-panel"}`}
        aria-label={localize("设置")}
        data-mouse-interactive="true"
      >
        {main ? null : (
          <div className="float-settings-heading">
            <button type="button" aria-label={localize("返回设置")} onClick={() => onSettingsPageChange?.("main")}>
              ‹
            </button>
            <h2>{settingsPageTitle(settingsPage)}</h2>
            <button type="button" aria-label={localize("关闭设置")} onClick={onSettingsToggle}>
              ×
            </button>
          </div>
        )}
        {/* One scroller a page: a page opens at its top, not where the last one was left. */}
        <div className="float-settings-content" key={settingsPage}>
          {settingsPage === "budget" ? null : notice}
          {savingNote}
          {children}
        </div>
      </section>
    );
  } else if (showBudgetNotice || answer || hasAnswers || currentQuestion || isCapturing || saving || busy || error) {
    const live = answerSource === "live";
    const system = live ? lastOf(segments, "system") : undefined;
    const microphone = live ? lastOf(segments, "microphone") : undefined;
    const idle = busy
      ? busy
      : images.length > 0 && answerSource === "screenshot"
        ? localize("截图已准备好，点击解题。")
        : isCapturing
          ? localize("正在听取问题，回答会显示在这里。")
          : localize("开始录音或截图，回答将在下方显示。");
    panel = (
      <main className={answer ? "float-answer-surface has-answer" : "float-answer-surface"}>
        {notice}
        {answer ? <Pagination /> : null}
        {!screenshotResult && (answer || hasAnswers || currentQuestion || images.length > 0) ? (
          <div className="float-answer-meta">
            <select
              aria-label={localize("回答来源")}
              value={answerSource}
              data-mouse-interactive="true"
              onChange={(event) => onAnswerSourceChange?.(event.target.value as AnswerSource)}
            >
              <option value="live">{localize("面试回答")}</option>
              <option value="screenshot">
                {localize("截图解题")}
                {images.length > 0 ? localize(" · {0} 张", images.length) : ""}
              </option>
            </select>
            {live && currentQuestion ? (
              <span className="float-current-question" title={currentQuestion}>
                {currentQuestion}
              </span>
            ) : null}
          </div>
        ) : null}
        {live && (system || microphone) ? (
          <div className="float-live-transcripts" aria-label={localize("实时转写")} aria-live="polite">
            {system ? <TranscriptLine segment={system} tag={localize("系统")} /> : null}
            {microphone ? <TranscriptLine segment={microphone} tag={localize("麦克风")} /> : null}
          </div>
        ) : null}
        <div
          id="floating-answer-scroll"
          ref={scrollBox}
          className="float-answer-scroll"
          dir={answerDirection}
          aria-label={localize("回答内容")}
          aria-busy={busy !== ""}
          onScroll={onUserScroll}
          onWheel={markUserScroll}
          onKeyDown={markUserScroll}
          onTouchStart={markUserScroll}
          onPointerDown={() => {
            userScroll.current.held = true;
          }}
          onPointerUp={() => {
            userScroll.current.held = false;
            markUserScroll();
          }}
        >
          {answer ? (
            <div className="float-answer-markdown">
              <AnswerMarkdown text={answer} onRendered={onRendered} />
            </div>
          ) : (
            <p className="float-idle">{idle}</p>
          )}
        </div>
        {error ? (
          <PermissionNotice error={error} className="float-error" />
        ) : busy ? (
          <p className="float-status" role="status">
            {busy}
          </p>
        ) : null}
        {answer && live && typeof answerLatencyMs === "number" && Number.isFinite(answerLatencyMs) ? (
          <p className="float-listening-status" aria-label={localize("首字耗时")}>
            {localize("首字")} {(answerLatencyMs / 1000).toFixed(2)} {localize("秒")}
          </p>
        ) : null}
        {isCapturing && !busy && status ? (
          <p className="float-listening-status" role="status">
            {status}
          </p>
        ) : null}
        {!isCapturing ? savingNote : null}
      </main>
    );
  }

  return (
    <div className={shellClass}>
      <ScreenshotQueue images={images} busy={busy !== ""} onDelete={actions.onDeleteScreenshot} />
      <div className="float-toolbar-anchor">
        <FloatingToolbar
          imageCount={images.length}
          isCapturing={isCapturing}
          busy={busy !== ""}
          settingsOpen={settingsOpen}
          onCapture={actions.onCapture}
          onSolve={actions.onSolve}
          onDeleteLast={actions.onDeleteLast}
          onListen={actions.onListen}
          onAnswer={actions.onAnswer}
          onSettings={actions.onSettingsToggle}
          onPair={onPair ? actions.onPair : undefined}
          onWidth={actions.onToolbarWidth}
          screenshotResult={screenshotResult}
          onDebug={actions.onDebug}
          onReset={actions.onReset}
        />
      </div>
      {panel}
    </div>
  );
}
