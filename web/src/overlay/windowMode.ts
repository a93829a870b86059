// The window's mode and frame: framed before sign-in, a floating toolbar with one panel
// after it. All mode changes and moves run one after another on one promise chain; a failed
// step never blocks the next. Also the small window operations of the overlay and the
// system's permission settings. Touches the host only through web/src/platform and writes
// the arrangement onto the document's root element (data attributes and CSS variables).
import { localize } from "../i18n/uiLanguage";
import { errorText, isDesktopShell } from "../platform/host";
import { hostWindow, shellWindow, type Monitor, type SystemPermission } from "../platform/window";
import { isMacPlatform } from "./accelerators";
import {
  DEFAULT_FLOATING_HEIGHT,
  DEFAULT_FLOATING_WIDTH,
  FRAME_ALLOWANCE,
  QUEUE_HEIGHT,
  SIGNED_OUT_WINDOW_SIZE,
  arrangeFloatingWindow,
  type LayoutRect,
  type LayoutSize,
} from "./geometry";

const noop = () => {};

interface WindowModeRequest {
  floating: boolean;
  height: number;
  width: number;
  content?: LayoutSize;
}

// Module state: one set for the page.
let windowOpChain: Promise<unknown> = Promise.resolve();
let floatingEnabled = false;
let lastBarRect: LayoutRect | null = null;
let permissionSettingsOpen = false;
let unlistenFocus: (() => void) | null = null;
/** The last requested mode, so that moves and screen changes can arrange again. */
let lastRequest: WindowModeRequest | null = null;

/** Queues one step on the window chain; the returned promise settles with that step. */
function queueWindowStep<T>(step: () => Promise<T>): Promise<T> {
  const next = windowOpChain.catch(noop).then(step);
  windowOpChain = next;
  return next;
}

/** Runs every operation of a step and keeps the first failure for the step's answer. */
class StepErrors {
  count = 0;
  first: unknown;
  get failed() {
    return this.count > 0;
  }
  async run<T>(operation: () => Promise<T>): Promise<T | undefined> {
    try {
      return await operation();
    } catch (error) {
      if (this.count === 0) this.first = error;
      this.count += 1;
      return undefined;
    }
  }
}

const root = () => document.documentElement;

function writeArrangement(placement: string, bar: LayoutRect, content: LayoutRect | undefined): void {
  const element = root();
  element.setAttribute("data-float-arranged", "true");
  element.setAttribute("data-float-placement", placement);
  const style = element.style;
  style.setProperty("--bar-x", `${bar.x}px`);
  style.setProperty("--bar-y", `${bar.y}px`);
  style.setProperty("--panel-x", `${content?.x ?? 0}px`);
  style.setProperty("--panel-y", `${content?.y ?? 0}px`);
  style.setProperty("--panel-width", `${content?.width ?? 0}px`);
  style.setProperty("--panel-height", `${content?.height ?? 0}px`);
}

/** The window's monitor, or the primary one when the host cannot tell. */
async function readMonitor(errors: StepErrors): Promise<Monitor | null> {
  const current = await errors.run(() => hostWindow.currentMonitor());
  if (current) return current;
  return (await hostWindow.primaryMonitor().catch(() => null)) ?? null;
}

const validScale = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;

async function windowModeStep(request: WindowModeRequest, offset: { dx: number; dy: number } | null): Promise<void> {
  if (!isDesktopShell()) return;
  const { floating, height, width, content } = request;
  const errors = new StepErrors();
  try {
    if (!offset) {
      await errors.run(() => shellWindow.setFloatingVisibility(floating && !permissionSettingsOpen));
      await errors.run(() => hostWindow.setDecorations(!floating));
    }
    const failuresBeforeReads = errors.count;
    const monitor = await readMonitor(errors);
    const monitorScale = validScale(monitor?.scaleFactor) ? monitor!.scaleFactor : 1;
    const fallback = floating
      ? { width, height }
      : { width: SIGNED_OUT_WINDOW_SIZE.width, height: SIGNED_OUT_WINDOW_SIZE.height };
    if (monitor) {
      const areaWidth = monitor.workArea.size.width / monitorScale;
      const areaHeight = monitor.workArea.size.height / monitorScale - (floating ? 0 : FRAME_ALLOWANCE);
      fallback.width = Math.min(fallback.width, areaWidth);
      fallback.height = Math.min(fallback.height, areaHeight);
    }
    const outer = await errors.run(() => hostWindow.outerPosition());
    const readScale = await errors.run(() => hostWindow.scaleFactor());
    const scale = validScale(readScale) ? readScale : monitorScale;
    const toolbar = document.querySelector(".float-toolbar")?.getBoundingClientRect();
    // A read that failed leaves the floating window where it is: re-centring it or dropping
    // the arrangement would lose the toolbar's place, while the next step arranges again
    // from the last good one.
    const placeUnknown = (!monitor && errors.count > failuresBeforeReads) || !outer;

    if (floating && toolbar && placeUnknown) {
      // This step only fails.
    } else if (floating && toolbar && monitor && outer) {
      const base = lastBarRect ?? { x: toolbar.left, y: toolbar.top };
      const bar: LayoutRect = {
        x: outer.x / scale + base.x + (offset?.dx ?? 0),
        y: outer.y / scale + base.y + (offset?.dy ?? 0),
        width: toolbar.width,
        height: toolbar.height,
      };
      const queueElement = document.querySelector(".screenshot-queue");
      const queue = queueElement ? { width: queueElement.clientWidth, height: QUEUE_HEIGHT } : undefined;
      const area: LayoutRect = {
        x: monitor.workArea.position.x / monitorScale,
        y: monitor.workArea.position.y / monitorScale,
        width: monitor.workArea.size.width / monitorScale,
        height: monitor.workArea.size.height / monitorScale,
      };
      const layout = arrangeFloatingWindow(area, bar, content, queue);
      writeArrangement(layout.placement, layout.bar, layout.content);
      const frame = layout.window;
      const failuresBefore = errors.count;
      if (isMacPlatform()) {
        await errors.run(() => shellWindow.setFloatingFrame(frame.x, frame.y, frame.width, frame.height));
      } else {
        await errors.run(() => hostWindow.setSize(frame.width, frame.height, "logical"));
        await errors.run(() =>
          hostWindow.setPosition(Math.round(frame.x * scale), Math.round(frame.y * scale), "physical"),
        );
      }
      // Kept only once the window really stands where the arrangement puts it; otherwise the
      // next arrangement starts again from the window's real place.
      if (errors.count === failuresBefore) lastBarRect = layout.bar;
    } else if (offset) {
      // Nothing arranged yet: a plain move.
      if (outer) {
        await errors.run(() =>
          hostWindow.setPosition(
            Math.round(outer.x + offset.dx * scale),
            Math.round(outer.y + offset.dy * scale),
            "physical",
          ),
        );
      }
    } else {
      lastBarRect = null;
      root().removeAttribute("data-float-arranged");
      await errors.run(() => hostWindow.setSize(fallback.width, fallback.height, "logical"));
      if (monitor) {
        const area = monitor.workArea;
        const x = area.position.x + Math.max(0, (area.size.width - fallback.width * scale) / 2);
        const y = area.position.y + Math.max(0, (area.size.height - fallback.height * scale) / 2);
        await errors.run(() => hostWindow.setPosition(Math.round(x), Math.round(y), "physical"));
      }
    }
  } finally {
    if (!offset) floatingEnabled = floating;
  }
  if (errors.failed) throw errors.first;
}

/**
 * Queues a change of the window's mode: floating (the toolbar, with the panel of the given
 * content size) or framed. Resolves when this change is done; rejects with its first failure.
 */
export function applyWindowMode(
  floating: boolean,
  height: number = DEFAULT_FLOATING_HEIGHT,
  width: number = DEFAULT_FLOATING_WIDTH,
  content?: LayoutSize | null,
): Promise<void> {
  const request: WindowModeRequest = { floating, height, width, content: content ?? undefined };
  lastRequest = request;
  return queueWindowStep(() => windowModeStep(request, null));
}

/** The host's event when a screen, its work area or its scale changes. */
export const SCREEN_CHANGED_EVENT = "cvn://screen-changed";

/** Arranges the window again for the last requested mode (after a screen or work-area change). */
export function rearrangeWindow(): Promise<void> {
  const request = lastRequest;
  if (!request) return Promise.resolve();
  return queueWindowStep(() => windowModeStep(request, null));
}

/**
 * Moves the window by dx, dy logical pixels. While the toolbar is arranged the move goes
 * through the arrangement, so the toolbar stays inside the work area.
 */
export function moveWindowBy(dx: number, dy: number): Promise<void> {
  return queueWindowStep(async () => {
    if (!isDesktopShell()) return;
    const request = lastRequest;
    if (request?.floating && floatingEnabled && lastBarRect) return windowModeStep(request, { dx, dy });
    const outer = await hostWindow.outerPosition();
    const scale = await hostWindow.scaleFactor();
    const s = validScale(scale) ? scale : 1;
    await hostWindow.setPosition(Math.round(outer.x + dx * s), Math.round(outer.y + dy * s), "physical");
  });
}

/** Sends the floating state to the host again (on the chain): after showing the window. */
function restoreFloatingVisibility(): void {
  queueWindowStep(async () => {
    if (floatingEnabled && !permissionSettingsOpen) await shellWindow.setFloatingVisibility(true);
  }).catch(noop);
}

/** Hides a visible window; shows and focuses a hidden one. */
export async function toggleWindowVisibility(): Promise<void> {
  if (!isDesktopShell()) return;
  if (await hostWindow.isVisible()) {
    await hostWindow.hide();
    return;
  }
  await hostWindow.show();
  await hostWindow.setFocus();
  // The user is back at the overlay, whether or not the settings page ever took the focus.
  if (permissionSettingsOpen) endPermissionSettings();
  else restoreFloatingVisibility();
}

export function setWindowOpacity(opacity: number): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return shellWindow.setWindowOpacity(opacity).then(noop);
}

export function setMousePassthrough(enabled: boolean): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return shellWindow.setMousePassthrough(enabled).then(noop);
}

/** Moves the window with the mouse while the primary button stays down. */
export function startWindowDrag(): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return hostWindow.startDragging().then(noop);
}

function stopWatchingReturn(): void {
  const stop = unlistenFocus;
  unlistenFocus = null;
  stop?.();
}

/** The user came back from the settings page: the window floats again. */
function endPermissionSettings(): void {
  permissionSettingsOpen = false;
  stopWatchingReturn();
  shellWindow.setFloatingVisibility(floatingEnabled).catch(noop);
}

/**
 * Opens the system's settings page of a permission. The window stops floating above it
 * until the user comes back: a focus loss followed by a focus gain, the window shown again,
 * or the next pointer press or key press in the page.
 */
export async function openPermissionSettings(permission: SystemPermission): Promise<void> {
  if (!isDesktopShell()) throw new Error(localize("请在桌面客户端中打开系统设置。"));
  permissionSettingsOpen = true;
  stopWatchingReturn();
  await windowOpChain.catch(noop);
  try {
    await shellWindow.setFloatingVisibility(false);
    let left = false;
    const stopFocus = hostWindow.onFocusChanged((focused) => {
      if (!focused) left = true;
      else if (left) endPermissionSettings();
    });
    let stopInput = noop;
    unlistenFocus = () => {
      stopFocus();
      stopInput();
    };
    await shellWindow.openPermissionSettings(permission);
    if (!permissionSettingsOpen) return;
    // Registered only now, so the press that opened the page does not count as the return.
    const back = () => endPermissionSettings();
    window.addEventListener("pointerdown", back, true);
    window.addEventListener("keydown", back, true);
    stopInput = () => {
      window.removeEventListener("pointerdown", back, true);
      window.removeEventListener("keydown", back, true);
    };
  } catch (error) {
    permissionSettingsOpen = false;
    stopWatchingReturn();
    shellWindow.setFloatingVisibility(floatingEnabled).catch(noop);
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

/** Resolves once every window step queued so far has settled. */
export function whenWindowSettled(): Promise<void> {
  return windowOpChain.then(noop, noop);
}
