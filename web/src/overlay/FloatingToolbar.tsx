// The floating toolbar: capture, solve, record, answer, phone link, and the always-present
// drag handle and settings button, each with its keys. A press on empty space drags the
// window. Reports its own width so the window can be sized around it.
import { memo, useEffect, useRef, type PointerEvent } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { FloatIcon } from "./FloatIcon";
import { ShortcutKeys, useActionKeys } from "./ShortcutKeys";
import { startWindowDrag } from "./windowMode";

export interface FloatingToolbarProps {
  imageCount: number;
  isCapturing: boolean;
  busy: boolean;
  settingsOpen: boolean;
  onCapture?: () => void;
  onSolve?: () => void;
  onDeleteLast?: () => void;
  onListen?: () => void;
  onAnswer?: () => void;
  onSettings?: () => void;
  onPair?: () => void;
  onWidth?: (width: number) => void;
  screenshotResult?: boolean;
  onDebug?: () => void;
  onReset?: () => void;
}

/** At this many queued images the next capture replaces the oldest. */
const FULL_QUEUE = 5;

function dragFromPress(event: PointerEvent<HTMLElement>, anywhere: boolean): void {
  if (event.button !== 0) return;
  if (!anywhere && event.target instanceof Element && event.target.closest("button")) return;
  event.preventDefault();
  // A drag the host cannot start leaves the window where it is.
  startWindowDrag().catch(() => {});
}

export const FloatingToolbar = memo(function FloatingToolbar(props: FloatingToolbarProps) {
  const {
    imageCount,
    isCapturing,
    busy,
    settingsOpen,
    onCapture,
    onSolve,
    onDeleteLast,
    onListen,
    onAnswer,
    onSettings,
    onPair,
    onWidth,
    screenshotResult = false,
    onDebug,
    onReset,
  } = props;
  // Memoised on its props, so it follows the interface language by itself.
  useUiLanguage();
  const header = useRef<HTMLElement>(null);
  const onWidthRef = useRef(onWidth);
  onWidthRef.current = onWidth;

  useEffect(() => {
    const element = header.current;
    if (!element) return;
    let reported = -1;
    const measure = () => {
      const width = Math.ceil(element.getBoundingClientRect().width);
      if (width === reported) return;
      reported = width;
      onWidthRef.current?.(width);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const captureKeys = useActionKeys("capture").join(" + ");
  const listenKeys = useActionKeys("listen").join(" + ");
  const noImages = imageCount === 0;
  const recordLabel = isCapturing ? localize("停止录音") : localize("开始录音");

  return (
    <header
      ref={header}
      className={screenshotResult ? "float-toolbar float-result-toolbar" : "float-toolbar"}
      aria-label={localize("浮窗工具栏")}
      title={localize("拖动空白处移动浮窗")}
      data-mouse-interactive="true"
      onPointerDown={(event) => dragFromPress(event, false)}
    >
      <button
        type="button"
        className="float-tool float-capture"
        disabled={busy}
        title={
          imageCount >= FULL_QUEUE
            ? localize("继续截图将替换最早的一张 · {0}", captureKeys)
            : localize("截图 · {0}", captureKeys)
        }
        onClick={onCapture}
      >
        {localize("截图")}
        <ShortcutKeys action="capture" />
      </button>
      {imageCount > 0 || screenshotResult ? (
        <>
          <button type="button" className="float-tool float-solve" disabled={busy || noImages} onClick={onSolve}>
            {screenshotResult ? localize("处理") : localize("解决")}
            <ShortcutKeys action="solve" />
          </button>
          {screenshotResult ? (
            <button type="button" className="float-tool float-debug" disabled={busy || noImages} onClick={onDebug}>
              {localize("调试")}
              <ShortcutKeys action="debug" />
            </button>
          ) : null}
          <button
            type="button"
            className="float-tool float-delete"
            disabled={busy || noImages}
            onClick={onDeleteLast}
          >
            {localize("删除截图")}
            <ShortcutKeys action="deleteScreenshot" />
          </button>
        </>
      ) : null}
      {screenshotResult ? (
        <button type="button" className="float-tool float-reset" disabled={busy} onClick={onReset}>
          {localize("重新开始")}
          <ShortcutKeys action="reset" />
        </button>
      ) : null}
      {!screenshotResult || isCapturing ? (
        <button
          type="button"
          className={isCapturing ? "float-tool float-record float-recording" : "float-tool float-record"}
          aria-label={recordLabel}
          title={`${recordLabel} · ${listenKeys}`}
          onClick={onListen}
        >
          <FloatIcon name={isCapturing ? "stop" : "mic"} />
          <ShortcutKeys action="listen" />
        </button>
      ) : null}
      {isCapturing ? (
        <button type="button" className="float-tool float-live-answer" disabled={busy} onClick={onAnswer}>
          {localize("回答")}
          <ShortcutKeys action="answer" />
        </button>
      ) : null}
      <button
        type="button"
        className="float-pair"
        aria-label={localize("双端互联")}
        title={localize("双端互联")}
        disabled={!onPair}
        onClick={onPair}
      >
        <FloatIcon name="link" />
      </button>
      <div className="float-rescue-controls">
        <button
          type="button"
          className="float-drag-handle"
          aria-label={localize("拖动浮窗")}
          title={localize("拖动调整浮窗位置")}
          onPointerDown={(event) => dragFromPress(event, true)}
        >
          <span className="float-drag-divider" />
        </button>
        <button
          type="button"
          className="float-settings-trigger"
          aria-label={localize("设置")}
          aria-expanded={settingsOpen}
          aria-controls="float-settings"
          onClick={onSettings}
        >
          <FloatIcon name="settings" />
        </button>
      </div>
    </header>
  );
});
