// The overlay's controls while signed in: the 27 actions as global shortcuts and as keys in
// the focused window, the bindings and their editor pause, the look (theme, surface opacity,
// answer font size) and the click-through switch. Global-shortcut work runs on one promise
// chain of its own; each registration cycle carries an ended flag that its handlers, its key
// listener and its loop check.
import { createContext, useCallback, useEffect, useRef, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { errorText, isDesktopShell, listen } from "../platform/host";
import { registerShortcut, unregisterShortcuts, type ShortcutAction as DesktopAction } from "../platform/shortcuts";
import { writeStoredJson } from "../prefs/storage";
import {
  DEFAULT_SHORTCUTS,
  SHORTCUT_ACTIONS,
  acceleratorForMessage,
  actionLabel,
  createShortcutDispatcher,
  fontUpAlias,
  isMacPlatform,
  matchWebviewShortcut,
  validateShortcuts,
  type ShortcutAction,
  type ShortcutBindings,
} from "./accelerators";
import {
  DEFAULT_FONT_SIZE,
  FLOATING_PREFERENCES_KEY,
  OPACITY_STEP,
  SHORTCUTS_KEY,
  clampFontSize,
  clampOpacity,
  readFloatingPreferences,
  readShortcutBindings,
  type FloatingPreferences,
} from "./floatingPreferences";
import { useMouseRegions } from "./useMouseRegions";
import {
  SCREEN_CHANGED_EVENT,
  moveWindowBy,
  rearrangeWindow,
  setMousePassthrough,
  setWindowOpacity,
  toggleWindowVisibility,
} from "./windowMode";

/** The current bindings; the overlay's key labels read them. */
export const ShortcutBindingsContext = createContext<ShortcutBindings>(DEFAULT_SHORTCUTS);

/** The desktop's id of the second accelerator of fontUp. */
const FONT_UP_ALIAS_ID = "fontUpAlias";

/** Logical pixels per move shortcut. */
export const MOVE_STEP = 24;

export const PASSTHROUGH_RESET_EVENT = "mouse-passthrough-reset";
export const READER_SCROLL_EVENT = "cvn:reader-scroll";
export const ANSWER_SCROLL_EVENT = "cvn:answer-scroll";

export interface AnswerScrollDetail {
  direction: number;
  page: boolean;
}

type ActionResult = unknown;

export interface FloatingCallbacks {
  onAnswer?: () => ActionResult;
  onListen?: () => ActionResult;
  onCapture?: () => ActionResult;
  onSolve?: () => ActionResult;
  onDeleteScreenshot?: () => ActionResult;
  onDebug?: () => ActionResult;
  onReset?: () => ActionResult;
  onKnowledge?: () => ActionResult;
  onVoiceModel?: () => ActionResult;
  onScreenshotModel?: () => ActionResult;
  onCodeAnswer?: () => ActionResult;
  onQuit?: () => ActionResult;
}

export interface FloatingControlsOptions extends FloatingCallbacks {
  /** True while signed in. */
  enabled: boolean;
}

export interface FloatingControls {
  preferences: FloatingPreferences;
  setPreferences: (next: FloatingPreferences | ((previous: FloatingPreferences) => FloatingPreferences)) => void;
  bindings: ShortcutBindings;
  setEditingShortcuts: (editing: boolean) => void;
  shortcutsPaused: boolean;
  /** The empty string once saved, else the message that says why not. */
  saveBindings: (bindings: ShortcutBindings) => string;
  passthrough: boolean;
  shortcutsReady: boolean;
  error: string;
  togglePassthrough: () => void;
  hide: () => void;
}

const CALLBACK_OF: Partial<Record<ShortcutAction, keyof FloatingCallbacks>> = {
  capture: "onCapture",
  solve: "onSolve",
  deleteScreenshot: "onDeleteScreenshot",
  debug: "onDebug",
  reset: "onReset",
  knowledge: "onKnowledge",
  voiceModel: "onVoiceModel",
  screenshotModel: "onScreenshotModel",
  quit: "onQuit",
  listen: "onListen",
  answer: "onAnswer",
  codeAnswer: "onCodeAnswer",
};

const MOVES: Partial<Record<ShortcutAction, [number, number]>> = {
  left: [-MOVE_STEP, 0],
  right: [MOVE_STEP, 0],
  up: [0, -MOVE_STEP],
  down: [0, MOVE_STEP],
};

/** Scrolls the answer view alone (its own pagination). */
export function dispatchAnswerScroll(direction: number, page: boolean): void {
  window.dispatchEvent(new CustomEvent<AnswerScrollDetail>(ANSWER_SCROLL_EVENT, { detail: { direction, page } }));
}

/** Scrolls the reader of a linked phone and the answer view (the scroll shortcuts). */
function dispatchScroll(direction: number, page: boolean): void {
  window.dispatchEvent(new CustomEvent(READER_SCROLL_EVENT, { detail: direction }));
  dispatchAnswerScroll(direction, page);
}

/** A registration failure's reason; the host names the refused accelerator itself, and once is enough. */
function failureReason(accelerator: string, failure: unknown): string {
  const text = errorText(failure);
  return text.startsWith(`${accelerator}: `) ? text.slice(accelerator.length + 2) : text;
}

function failureMessage(failure: unknown): string {
  return errorText(failure);
}

/** Targets where the user types: their keys are never shortcuts. */
function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}

const noop = () => {};

// All registrations, unregistrations and the pause run one after another here.
let shortcutOpChain: Promise<unknown> = Promise.resolve();
function queueShortcutStep<T>(step: () => Promise<T> | T): Promise<T> {
  const next = shortcutOpChain.catch(noop).then(step);
  shortcutOpChain = next;
  return next;
}

/** Resolves once every global-shortcut step queued so far has settled. */
export function whenShortcutsSettled(): Promise<void> {
  return shortcutOpChain.then(noop, noop);
}

export function useFloatingControls(options: FloatingControlsOptions): FloatingControls {
  const { enabled } = options;
  const callbacks = useRef<FloatingCallbacks>(options);
  callbacks.current = options;

  const [preferences, setPreferences] = useState<FloatingPreferences>(readFloatingPreferences);
  const [bindings, setBindings] = useState<ShortcutBindings>(() => readShortcutBindings());
  const [editing, setEditing] = useState(false);
  const [shortcutsPaused, setShortcutsPaused] = useState(false);
  const [passthrough, setPassthrough] = useState(true);
  const [shortcutsReady, setShortcutsReady] = useState(false);
  const [error, setError] = useState("");

  const passthroughRef = useRef(passthrough);
  passthroughRef.current = passthrough;
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  const report = useCallback((failure: unknown) => setError(failureMessage(failure)), []);

  const togglePassthrough = useCallback(() => {
    // Works whenever the overlay is enabled, also when another application holds the pass
    // accelerator (the switch is then reachable from the settings).
    if (!enabledRef.current) return;
    const next = !passthroughRef.current;
    setMousePassthrough(next).then(() => {
      passthroughRef.current = next;
      setPassthrough(next);
    }, report);
  }, [report]);

  const hide = useCallback(() => {
    toggleWindowVisibility().catch(report);
  }, [report]);

  const runAction = useCallback(
    (action: ShortcutAction) => {
      const settle = (result: unknown) => {
        if (result && typeof (result as Promise<unknown>).then === "function") (result as Promise<unknown>).then(noop, report);
      };
      try {
        const callback = CALLBACK_OF[action];
        if (callback) return settle(callbacks.current[callback]?.());
        const move = MOVES[action];
        if (move) return settle(moveWindowBy(move[0], move[1]));
        switch (action) {
          case "pageUp": return dispatchScroll(-1, true);
          case "pageDown": return dispatchScroll(1, true);
          case "scrollUp": return dispatchScroll(-1, false);
          case "scrollDown": return dispatchScroll(1, false);
          case "opacityDown":
            return setPreferences((p) => ({ ...p, opacity: clampOpacity(p.opacity - OPACITY_STEP) }));
          case "opacityUp":
            return setPreferences((p) => ({ ...p, opacity: clampOpacity(p.opacity + OPACITY_STEP) }));
          case "fontDown": return setPreferences((p) => ({ ...p, fontSize: clampFontSize(p.fontSize - 1) }));
          case "fontUp": return setPreferences((p) => ({ ...p, fontSize: clampFontSize(p.fontSize + 1) }));
          case "fontReset": return setPreferences((p) => ({ ...p, fontSize: DEFAULT_FONT_SIZE }));
          case "hide": return settle(toggleWindowVisibility());
          case "pass": return togglePassthrough();
        }
      } catch (failure) {
        report(failure);
      }
    },
    [report, togglePassthrough],
  );

  // The registration cycle.
  useEffect(() => {
    if (!enabled || !isDesktopShell()) {
      setShortcutsPaused(editing);
      return;
    }
    const cycle = { ended: false };
    if (editing) {
      // Queued behind the previous cycle's unregistration: "paused" means really gone.
      queueShortcutStep(() => {
        if (!cycle.ended) setShortcutsPaused(true);
      });
      return () => {
        cycle.ended = true;
        setShortcutsPaused(false);
      };
    }

    const isMac = isMacPlatform();
    const dispatch = createShortcutDispatcher((action) => {
      if (!cycle.ended) runAction(action);
    });
    const onKeyDown = (event: KeyboardEvent) => {
      if (cycle.ended || event.defaultPrevented || event.isComposing || isTypingTarget(event.target)) return;
      const action = matchWebviewShortcut(event, bindings, isMac);
      if (!action) return;
      event.preventDefault();
      // A held key repeats in the window; a held global shortcut does not.
      if (!event.repeat) dispatch(action, "webview");
    };
    window.addEventListener("keydown", onKeyDown);

    const registered: string[] = [];
    const failures: string[] = [];
    let needsFocus = false;
    let registering = true;
    const showProblems = () => {
      setShortcutsReady(registered.includes(bindings.pass));
      const problems = [
        failures.length > 0 ? localize("快捷键注册失败，请检查其他应用占用：{0}", failures.join("；")) : "",
        // The desktop shows the keys to the application only while its window has the focus.
        needsFocus ? localize("当前桌面不提供全局快捷键：只有本应用窗口获得焦点时，快捷键才会生效。") : "",
      ];
      setError(problems.filter(Boolean).join(" "));
    };
    // The desktop may drop a registered shortcut later (its binding ended and could not be made
    // again): a registration failure like the others.
    const lost = new Set<string>();
    const onLost = (accelerator: string) => (failure: string) => {
      if (cycle.ended || lost.has(accelerator)) return;
      lost.add(accelerator);
      if (registered.includes(accelerator)) registered.splice(registered.indexOf(accelerator), 1);
      failures.push(`${acceleratorForMessage(accelerator)}: ${failureReason(accelerator, failure)}`);
      if (!registering) showProblems();
    };
    const registration = queueShortcutStep(async () => {
      const entries: [ShortcutAction, string, DesktopAction][] = SHORTCUT_ACTIONS.map(({ action }) => [
        action,
        bindings[action],
        { id: action, description: actionLabel(action) },
      ]);
      const alias = fontUpAlias(bindings, isMac);
      if (alias) entries.push(["fontUp", alias, { id: FONT_UP_ALIAS_ID, description: actionLabel("fontUp") }]);
      if (cycle.ended) return;
      // Sent together, in table order: a desktop that binds the set as a whole asks its user once.
      const outcomes = await Promise.allSettled(
        entries.map(([action, accelerator, name]) =>
          registerShortcut(
            accelerator,
            (event) => {
              if (!cycle.ended && event?.state === "Pressed") dispatch(action, "native");
            },
            name,
            onLost(accelerator),
          ),
        ),
      );
      outcomes.forEach((outcome, index) => {
        const accelerator = entries[index][1];
        if (outcome.status === "fulfilled") {
          if (!lost.has(accelerator)) registered.push(accelerator);
          needsFocus ||= outcome.value.needsFocus;
        } else {
          failures.push(`${acceleratorForMessage(accelerator)}: ${failureReason(accelerator, outcome.reason)}`);
        }
      });
      registering = false;
      if (cycle.ended) return;
      showProblems();
    });

    return () => {
      cycle.ended = true;
      window.removeEventListener("keydown", onKeyDown);
      setShortcutsReady(false);
      queueShortcutStep(async () => {
        await registration.catch(noop);
        if (registered.length > 0) await unregisterShortcuts(registered);
      }).catch(report);
    };
  }, [enabled, bindings, editing, runAction, report]);

  // The click-through switch follows sign-in; off whenever the effect ends.
  useEffect(() => {
    if (!isDesktopShell()) return;
    setMousePassthrough(enabled && passthrough).catch(report);
    return () => {
      setMousePassthrough(false).catch(report);
    };
  }, [enabled, passthrough, report]);

  // The back end turned click-through off when it showed the window (tray, second launch).
  useEffect(() => {
    if (!isDesktopShell()) return;
    return listen(PASSTHROUGH_RESET_EVENT, () => {
      passthroughRef.current = false;
      setPassthrough(false);
    });
  }, []);

  useMouseRegions(enabled);

  // A screen that changes (unplugged, its work area or scale changed) can leave the toolbar
  // outside every work area: arrange the window again, so it comes back inside.
  useEffect(() => {
    if (!enabled || !isDesktopShell()) return;
    const again = () => {
      rearrangeWindow().catch(report);
    };
    const stopListening = listen(SCREEN_CHANGED_EVENT, again);
    let resolution: MediaQueryList | null = null;
    const watchResolution = () => {
      resolution?.removeEventListener("change", onResolution);
      resolution = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
      resolution.addEventListener("change", onResolution);
    };
    const onResolution = () => {
      watchResolution();
      again();
    };
    watchResolution();
    return () => {
      stopListening();
      resolution?.removeEventListener("change", onResolution);
    };
  }, [enabled, report]);

  // The look.
  useEffect(() => {
    writeStoredJson(FLOATING_PREFERENCES_KEY, preferences);
    const root = document.documentElement;
    root.setAttribute("data-window-theme", enabled ? preferences.theme : "dark");
    root.style.setProperty("--surface-opacity", String(preferences.opacity));
    root.style.setProperty("--answer-font-size", `${preferences.fontSize}px`);
  }, [enabled, preferences]);

  useEffect(() => {
    setWindowOpacity(1).catch(report);
  }, [enabled, report]);

  const saveBindings = useCallback((next: ShortcutBindings) => {
    const problem = validateShortcuts(next, isMacPlatform());
    if (problem) return problem;
    if (!writeStoredJson(SHORTCUTS_KEY, next)) return localize("快捷键无法保存，请检查本地存储。");
    setBindings({ ...next });
    return "";
  }, []);

  const setEditingShortcuts = useCallback((flag: boolean) => setEditing(flag), []);

  return {
    preferences,
    setPreferences,
    bindings,
    setEditingShortcuts,
    shortcutsPaused,
    saveBindings,
    passthrough,
    shortcutsReady,
    error,
    togglePassthrough,
    hide,
  };
}
