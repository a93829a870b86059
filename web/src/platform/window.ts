// Operations on the window this page runs in. The host acts on the calling window only, so
// no label is ever sent. Positions and sizes come back in physical pixels.
import { invoke, type UnlistenFn } from "./host";

export type PixelUnit = "physical" | "logical";

export interface Position {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Monitor {
  name: string;
  position: Position;
  size: Size;
  scaleFactor: number;
  workArea: { position: Position; size: Size };
}

export type WindowTheme = "light" | "dark";

const call = <T>(command: string, args?: object): Promise<T> => invoke<T>(`plugin:window|${command}`, args);

export const hostWindow = {
  show: () => call<null>("show"),
  hide: () => call<null>("hide"),
  setFocus: () => call<null>("set_focus"),
  /** Moves the window with the mouse while the primary button stays down. */
  startDragging: () => call<null>("start_dragging"),
  toggleMaximize: () => call<null>("internal_toggle_maximize"),

  setAlwaysOnTop: (value: boolean) => call<null>("set_always_on_top", { value }),
  setDecorations: (value: boolean) => call<null>("set_decorations", { value }),
  setIgnoreCursorEvents: (value: boolean) => call<null>("set_ignore_cursor_events", { value }),

  setPosition: (x: number, y: number, unit: PixelUnit) => call<null>("set_position", { x, y, unit }),
  setSize: (width: number, height: number, unit: PixelUnit) => call<null>("set_size", { width, height, unit }),

  innerPosition: () => call<Position>("inner_position"),
  outerPosition: () => call<Position>("outer_position"),
  innerSize: () => call<Size>("inner_size"),
  outerSize: () => call<Size>("outer_size"),
  scaleFactor: () => call<number>("scale_factor"),
  cursorPosition: () => call<Position>("cursor_position"),

  currentMonitor: () => call<Monitor | null>("current_monitor"),
  primaryMonitor: () => call<Monitor | null>("primary_monitor"),
  availableMonitors: () => call<Monitor[]>("available_monitors"),
  monitorFromPoint: (x: number, y: number) => call<Monitor | null>("monitor_from_point", { x, y }),

  isVisible: () => call<boolean>("is_visible"),
  isFocused: () => call<boolean>("is_focused"),
  isMinimized: () => call<boolean>("is_minimized"),
  isMaximized: () => call<boolean>("is_maximized"),
  isFullscreen: () => call<boolean>("is_fullscreen"),
  isDecorated: () => call<boolean>("is_decorated"),
  isAlwaysOnTop: () => call<boolean>("is_always_on_top"),
  isResizable: () => call<boolean>("is_resizable"),
  title: () => call<string>("title"),
  theme: () => call<WindowTheme>("theme"),
  allWindows: () => call<string[]>("get_all_windows"),

  /**
   * Focus changes of the window. The web view mirrors the native window's focus onto the
   * document, so the document's own focus and blur events serve; no host event is needed.
   */
  onFocusChanged(handler: (focused: boolean) => void): UnlistenFn {
    if (typeof window === "undefined") return () => {};
    const onFocus = () => handler(true);
    const onBlur = () => handler(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  },
};

export type HostWindow = typeof hostWindow;

/** A rectangle of the page that stays clickable under click-through (CSS pixels of the client area). */
export interface HitRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A system permission whose settings page the host can open. */
export type SystemPermission = "microphone" | "systemAudio" | "screenRecording";

/**
 * The back end's own commands on the calling window: staying above other windows, the
 * floating frame and opacity checks, click-through and its hit regions, and the system's
 * permission settings. Each resolves with null or rejects with the back end's text.
 */
export const shellWindow = {
  /** Keeps the window above all others exactly when enabled; neither shows nor hides it. */
  setFloatingVisibility: (enabled: boolean) => invoke<null>("set_floating_visibility", { enabled }),
  setFloatingFrame: (x: number, y: number, width: number, height: number) =>
    invoke<null>("set_floating_frame", { x, y, width, height }),
  setWindowOpacity: (opacity: number) => invoke<null>("set_window_opacity", { opacity }),
  setMousePassthrough: (enabled: boolean) => invoke<null>("set_mouse_passthrough", { enabled }),
  setMouseRegions: (regions: HitRect[]) => invoke<null>("set_mouse_regions", { regions }),
  openPermissionSettings: (permission: SystemPermission) => invoke<null>("open_permission_settings", { permission }),
};
