// A window that moves and sizes like a real one, answered from Node for pages under the fake
// host: the window service's position, size, scale factor, monitors, visibility and focus,
// the back end's floating-window and click-through commands, the permission settings, and
// the global-shortcut service (with accelerators another application "holds", and on a desktop
// that shows the keys to the application only while its window has the focus: needsFocus).
//   const fake = overlayHost({ scale: 1.5 });  harness.openPage({ host: fake.handlers, ... })
//   fake.failNext(name, text, times = 1)       the next call(s) of a command fail with text
//   fake.setWorkArea({x, y, width, height})    the monitor's work area changes
//   fake.window, fake.registered, fake.held    the state as the commands left it
import path from "node:path";
import { build } from "vite";
import { REPO_ROOT } from "./harness.mjs";

/** Builds the overlay's test page (fixtures/overlay) into `outDir` with the page's build settings. */
export async function buildOverlayPage(outDir) {
  await build({
    configFile: path.join(REPO_ROOT, "web/vite.config.ts"),
    root: path.join(REPO_ROOT, "tests/web/fixtures/overlay"),
    publicDir: false,
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
  });
}

export function overlayHost({
  scale = 1,
  position = { x: 200, y: 150 },
  size = { width: 1180, height: 760 },
  workArea: initialWorkArea = { x: 0, y: 0, width: 1920, height: 1040 },
  currentMonitorKnown = true,
  held = [],
  needsFocus = false,
} = {}) {
  const window = {
    x: position.x,
    y: position.y,
    width: Math.round(size.width * scale),
    height: Math.round(size.height * scale),
    scale,
    visible: true,
    decorated: true,
    onTop: false,
    passthrough: false,
    regions: [],
  };
  let workArea = { ...initialWorkArea };
  const monitor = () => ({
    name: "screen-0",
    position: { x: 0, y: 0 },
    size: { width: Math.round(1920 * scale), height: Math.round(1080 * scale) },
    scaleFactor: window.scale,
    workArea: {
      position: { x: Math.round(workArea.x * scale), y: Math.round(workArea.y * scale) },
      size: { width: Math.round(workArea.width * scale), height: Math.round(workArea.height * scale) },
    },
  });
  const faults = new Map();
  const registered = new Map();
  const heldSet = new Set(held);
  const state = { currentMonitorKnown };

  function check(name) {
    const fault = faults.get(name);
    if (!fault) return;
    fault.times -= 1;
    if (fault.times <= 0) faults.delete(name);
    throw fault.text;
  }
  const guarded = (name, body) => (args, call) => {
    check(name);
    return body(args ?? {}, call) ?? null;
  };

  const handlers = {
    "plugin:window|outer_position": guarded("plugin:window|outer_position", () => ({ x: window.x, y: window.y })),
    "plugin:window|scale_factor": guarded("plugin:window|scale_factor", () => window.scale),
    "plugin:window|current_monitor": guarded("plugin:window|current_monitor", () =>
      state.currentMonitorKnown ? monitor() : null,
    ),
    "plugin:window|primary_monitor": guarded("plugin:window|primary_monitor", () => monitor()),
    "plugin:window|set_size": guarded("plugin:window|set_size", ({ width, height, unit }) => {
      const factor = unit === "logical" ? window.scale : 1;
      window.width = Math.round(width * factor);
      window.height = Math.round(height * factor);
    }),
    "plugin:window|set_position": guarded("plugin:window|set_position", ({ x, y, unit }) => {
      const factor = unit === "logical" ? window.scale : 1;
      window.x = Math.round(x * factor);
      window.y = Math.round(y * factor);
    }),
    "plugin:window|set_decorations": guarded("plugin:window|set_decorations", ({ value }) => {
      window.decorated = value;
    }),
    "plugin:window|is_visible": guarded("plugin:window|is_visible", () => window.visible),
    "plugin:window|show": guarded("plugin:window|show", () => {
      window.visible = true;
    }),
    "plugin:window|hide": guarded("plugin:window|hide", () => {
      window.visible = false;
    }),
    "plugin:window|set_focus": guarded("plugin:window|set_focus", () => {}),
    "plugin:window|start_dragging": guarded("plugin:window|start_dragging", () => {}),
    set_floating_visibility: guarded("set_floating_visibility", ({ enabled }) => {
      window.onTop = enabled;
    }),
    set_floating_frame: guarded("set_floating_frame", () => {}),
    set_window_opacity: guarded("set_window_opacity", ({ opacity }) => {
      if (opacity !== 1) throw "Window opacity is currently supported on macOS.";
    }),
    set_mouse_passthrough: guarded("set_mouse_passthrough", ({ enabled }) => {
      window.passthrough = enabled;
    }),
    set_mouse_regions: guarded("set_mouse_regions", ({ regions }) => {
      if (regions.length > 16) throw "invalid mouse regions";
      window.regions = regions;
    }),
    open_permission_settings: guarded("open_permission_settings", () => {}),
    "plugin:global-shortcut|register": guarded("plugin:global-shortcut|register", ({ shortcuts, handler }) => {
      const [accelerator] = shortcuts;
      // The host's own words: it names the accelerator it refused.
      if (heldSet.has(accelerator)) throw `${accelerator}: the key combination is taken by another application`;
      if (registered.has(accelerator)) throw "already registered";
      registered.set(accelerator, handler.__cvnChannel);
      return needsFocus ? { needsFocus: true } : null;
    }),
    "plugin:global-shortcut|unregister": guarded("plugin:global-shortcut|unregister", ({ shortcuts }) => {
      for (const accelerator of shortcuts) registered.delete(accelerator);
    }),
  };

  return {
    handlers,
    window,
    registered,
    held: heldSet,
    state,
    /** A new work area (logical pixels), as after a screen change. */
    setWorkArea(area) {
      workArea = { ...area };
    },
    failNext(name, text, times = 1) {
      faults.set(name, { text, times });
    },
  };
}

/** Commands of the window and shortcut services a page called, from a page handle's calls(). */
export const WINDOW_COMMANDS = /^(plugin:window\||set_floating_|set_window_opacity$|plugin:global-shortcut\|)/;
