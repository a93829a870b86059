// The 27 keyboard actions, their default accelerators, the accelerator grammar and its
// checks, key display, key events to accelerators and the de-duplication of one press that
// arrives both as a global shortcut and as an in-window key. Pure; no host, no DOM.
//
// One canonical form serves every comparison (the fontUp alias, duplicate checks, the
// in-window match): "CommandOrControl" becomes "Command" on macOS and "Control" elsewhere,
// repeated modifiers collapse, the modifiers are sorted and the key comes last.
import { localize } from "../i18n/uiLanguage";
import { asRecord, ownField } from "../prefs/storage";

export type ShortcutAction =
  | "capture"
  | "solve"
  | "deleteScreenshot"
  | "debug"
  | "reset"
  | "knowledge"
  | "voiceModel"
  | "screenshotModel"
  | "quit"
  | "pageUp"
  | "pageDown"
  | "scrollUp"
  | "scrollDown"
  | "opacityDown"
  | "opacityUp"
  | "fontDown"
  | "fontReset"
  | "fontUp"
  | "hide"
  | "listen"
  | "answer"
  | "codeAnswer"
  | "pass"
  | "left"
  | "right"
  | "up"
  | "down";

export interface ShortcutActionInfo {
  action: ShortcutAction;
  accelerator: string;
  /** The Chinese source text of the label; shown through `localize`. */
  label: string;
}

// Labels stand beside localize( so that the text table check sees each of them.
export const SHORTCUT_ACTIONS: readonly ShortcutActionInfo[] = Object.freeze([
  { action: "capture", accelerator: "CommandOrControl+H", label: "截图" },
  { action: "solve", accelerator: "CommandOrControl+Enter", label: "解题" },
  { action: "deleteScreenshot", accelerator: "CommandOrControl+L", label: "删除最后一张截图" },
  { action: "debug", accelerator: "CommandOrControl+D", label: "调试解题" },
  { action: "reset", accelerator: "CommandOrControl+R", label: "重置视图" },
  { action: "knowledge", accelerator: "CommandOrControl+K", label: "知识库" },
  { action: "voiceModel", accelerator: "CommandOrControl+Shift+V", label: "切换回答模型" },
  { action: "screenshotModel", accelerator: "CommandOrControl+Shift+S", label: "切换截图模型" },
  { action: "quit", accelerator: "CommandOrControl+Q", label: "退出应用" },
  { action: "pageUp", accelerator: "CommandOrControl+Comma", label: "上一页" },
  { action: "pageDown", accelerator: "CommandOrControl+Period", label: "下一页" },
  { action: "scrollUp", accelerator: "CommandOrControl+Semicolon", label: "向上滚动" },
  { action: "scrollDown", accelerator: "CommandOrControl+Quote", label: "向下滚动" },
  { action: "opacityDown", accelerator: "CommandOrControl+BracketLeft", label: "降低背景不透明度" },
  { action: "opacityUp", accelerator: "CommandOrControl+BracketRight", label: "提高背景不透明度" },
  { action: "fontDown", accelerator: "CommandOrControl+Minus", label: "缩小文字" },
  { action: "fontReset", accelerator: "CommandOrControl+Digit0", label: "恢复文字大小" },
  { action: "fontUp", accelerator: "CommandOrControl+Equal", label: "放大文字" },
  { action: "hide", accelerator: "CommandOrControl+B", label: "显示 / 隐藏" },
  { action: "listen", accelerator: "CommandOrControl+M", label: "开始 / 停止监听" },
  { action: "answer", accelerator: "CommandOrControl+G", label: "立即回答" },
  { action: "codeAnswer", accelerator: "CommandOrControl+J", label: "代码回答触发" },
  { action: "pass", accelerator: "CommandOrControl+Shift+P", label: "鼠标穿透 / 恢复" },
  { action: "left", accelerator: "CommandOrControl+Left", label: "向左移动" },
  { action: "right", accelerator: "CommandOrControl+Right", label: "向右移动" },
  { action: "up", accelerator: "CommandOrControl+Up", label: "向上移动" },
  { action: "down", accelerator: "CommandOrControl+Down", label: "向下移动" },
] as const);

/** The label of an action in the interface language. */
export function actionLabel(action: ShortcutAction): string {
  switch (action) {
    case "capture": return localize("截图");
    case "solve": return localize("解题");
    case "deleteScreenshot": return localize("删除最后一张截图");
    case "debug": return localize("调试解题");
    case "reset": return localize("重置视图");
    case "knowledge": return localize("知识库");
    case "voiceModel": return localize("切换回答模型");
    case "screenshotModel": return localize("切换截图模型");
    case "quit": return localize("退出应用");
    case "pageUp": return localize("上一页");
    case "pageDown": return localize("下一页");
    case "scrollUp": return localize("向上滚动");
    case "scrollDown": return localize("向下滚动");
    case "opacityDown": return localize("降低背景不透明度");
    case "opacityUp": return localize("提高背景不透明度");
    case "fontDown": return localize("缩小文字");
    case "fontReset": return localize("恢复文字大小");
    case "fontUp": return localize("放大文字");
    case "hide": return localize("显示 / 隐藏");
    case "listen": return localize("开始 / 停止监听");
    case "answer": return localize("立即回答");
    case "codeAnswer": return localize("代码回答触发");
    case "pass": return localize("鼠标穿透 / 恢复");
    case "left": return localize("向左移动");
    case "right": return localize("向右移动");
    case "up": return localize("向上移动");
    case "down": return localize("向下移动");
  }
}

export type ShortcutBindings = Record<ShortcutAction, string>;

export const DEFAULT_SHORTCUTS: Readonly<ShortcutBindings> = Object.freeze(
  Object.fromEntries(SHORTCUT_ACTIONS.map((entry) => [entry.action, entry.accelerator])) as ShortcutBindings,
);

/** Actions that also work as keys inside the focused page, in match order. */
export const WEBVIEW_SHORTCUT_ACTIONS: readonly ShortcutAction[] = Object.freeze([
  "capture",
  "solve",
  "listen",
  "answer",
  "codeAnswer",
  "pageUp",
  "pageDown",
  "scrollUp",
  "scrollDown",
  "fontDown",
  "fontUp",
  "fontReset",
] as const);

export interface ShortcutPage {
  /** The Chinese source text of the page's name. */
  name: string;
  actions: readonly ShortcutAction[];
}

export const SHORTCUT_PAGES: readonly ShortcutPage[] = Object.freeze([
  {
    name: "通用",
    actions: ["hide", "knowledge", "voiceModel", "screenshotModel", "reset", "debug", "listen", "answer", "codeAnswer", "quit"],
  },
  { name: "截图与处理", actions: ["capture", "solve", "deleteScreenshot"] },
  { name: "导航", actions: ["pageUp", "pageDown", "scrollUp", "scrollDown"] },
  {
    name: "窗口与显示",
    actions: ["left", "right", "up", "down", "opacityDown", "opacityUp", "fontDown", "fontReset", "fontUp", "pass"],
  },
] as const);

export const SHORTCUT_MODIFIERS = Object.freeze(["CommandOrControl", "Control", "Alt", "Shift"] as const);

export const SHORTCUT_NAMED_KEYS = Object.freeze([
  "Enter", "Space", "Tab", "Backspace", "Delete", "Escape", "Home", "End", "PageUp", "PageDown",
  "Left", "Right", "Up", "Down", "Comma", "Period", "Semicolon", "Quote", "BracketLeft",
  "BracketRight", "Minus", "Equal", "Slash", "Backslash", "Backquote",
] as const);

const NAMED_KEYS = new Set<string>(SHORTCUT_NAMED_KEYS);
const MODIFIERS = new Set<string>(SHORTCUT_MODIFIERS);
const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

/** The one platform test of the page: the platform's name contains "mac", in any case. */
export function isMacPlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform ?? ""): boolean {
  return /mac/i.test(String(platform));
}

export function isShortcutKey(key: string): boolean {
  return /^[A-Z]$/.test(key) || /^Digit[0-9]$/.test(key) || FUNCTION_KEY.test(key) || NAMED_KEYS.has(key);
}

/** Distinct modifiers followed by one key; a modifier is needed unless the key is F1–F24. */
export function isAccelerator(value: unknown): value is string {
  if (typeof value !== "string" || value.length === 0) return false;
  const parts = value.split("+");
  const key = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1);
  if (!isShortcutKey(key)) return false;
  if (new Set(modifiers).size !== modifiers.length || !modifiers.every((part) => MODIFIERS.has(part))) return false;
  return modifiers.length > 0 || FUNCTION_KEY.test(key);
}

/** The canonical form of an accelerator on this platform (see the header). */
export function canonicalAccelerator(accelerator: string, isMac: boolean): string {
  const parts = accelerator.split("+");
  const key = parts[parts.length - 1];
  const modifiers = new Set(
    parts.slice(0, -1).map((part) => (part === "CommandOrControl" ? (isMac ? "Command" : "Control") : part)),
  );
  return [...Array.from(modifiers).sort(), key].join("+");
}

/** Bindings from stored JSON: each action with a valid stored accelerator takes it. */
export function withDefaultShortcuts(stored: unknown): ShortcutBindings {
  const record = asRecord(stored);
  const bindings = { ...DEFAULT_SHORTCUTS } as ShortcutBindings;
  for (const { action } of SHORTCUT_ACTIONS) {
    const value = ownField(record, action);
    if (isAccelerator(value)) bindings[action] = value;
  }
  return bindings;
}

export const FONT_UP_ALIAS = "CommandOrControl+Shift+Equal";

/** A second accelerator for fontUp while it keeps its default and nothing else takes the alias. */
export function fontUpAlias(bindings: ShortcutBindings, isMac: boolean): string | undefined {
  if (bindings.fontUp !== DEFAULT_SHORTCUTS.fontUp) return undefined;
  const alias = canonicalAccelerator(FONT_UP_ALIAS, isMac);
  const taken = SHORTCUT_ACTIONS.some(
    ({ action }) => isAccelerator(bindings[action]) && canonicalAccelerator(bindings[action], isMac) === alias,
  );
  return taken ? undefined : FONT_UP_ALIAS;
}

/** The empty string, or the first problem in table order, in the interface language. */
export function validateShortcuts(bindings: ShortcutBindings, isMac: boolean): string {
  const seen = new Map<string, ShortcutAction>();
  for (const { action } of SHORTCUT_ACTIONS) {
    const accelerator = bindings[action];
    if (!isAccelerator(accelerator)) return localize("{0}：请输入包含修饰键的完整组合。", actionLabel(action));
    const canonical = canonicalAccelerator(accelerator, isMac);
    const earlier = seen.get(canonical);
    if (earlier) return localize("“{0}”与“{1}”使用了相同快捷键。", actionLabel(action), actionLabel(earlier));
    seen.set(canonical, action);
  }
  return "";
}

const KEY_SYMBOLS: Readonly<Record<string, string>> = Object.freeze({
  Enter: "Enter",
  Comma: ",",
  Period: ".",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Minus: "-",
  Equal: "=",
  Slash: "/",
  Backslash: "\\",
  Backquote: "`",
  Left: "←",
  Right: "→",
  Up: "↑",
  Down: "↓",
  Space: "Space",
});

/** The parts of an accelerator as the user reads them. */
export function formatAccelerator(accelerator: string, isMac: boolean = isMacPlatform()): string[] {
  if (!accelerator) return [];
  return accelerator.split("+").map((part) => {
    if (part === "CommandOrControl") return isMac ? "⌘" : "Ctrl";
    if (part === "Control") return "Ctrl";
    if (part === "Alt") return isMac ? "⌥" : "Alt";
    if (part === "Shift") return "⇧";
    const digit = /^Digit([0-9])$/.exec(part);
    if (digit) return digit[1];
    return KEY_SYMBOLS[part] ?? part;
  });
}

/** An accelerator as shown in error texts: "CommandOrControl" reads "⌘/Ctrl". */
export function acceleratorForMessage(accelerator: string): string {
  return accelerator.split("+").map((part) => (part === "CommandOrControl" ? "⌘/Ctrl" : part)).join("+");
}

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The accelerator of a key press (by physical key), or null when it is none. */
export function acceleratorFromEvent(event: KeyLike, isMac: boolean): string | null {
  const key = String(event.code ?? "").replace(/^(Key|Arrow)/, "");
  if (!isShortcutKey(key)) return null;
  const parts: string[] = [];
  if (isMac ? event.metaKey : event.ctrlKey) parts.push("CommandOrControl");
  if (isMac && event.ctrlKey) parts.push("Control");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(key);
  const accelerator = parts.join("+");
  return isAccelerator(accelerator) ? accelerator : null;
}

/** True for a press of a modifier key alone (the editor says nothing then). */
export function isModifierKeyCode(code: string): boolean {
  return /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$/.test(code);
}

/** The in-window action of a key press, or undefined. */
export function matchWebviewShortcut(event: KeyLike, bindings: ShortcutBindings, isMac: boolean): ShortcutAction | undefined {
  const accelerator = acceleratorFromEvent(event, isMac);
  if (!accelerator) return undefined;
  const pressed = canonicalAccelerator(accelerator, isMac);
  const alias = fontUpAlias(bindings, isMac);
  if (alias && canonicalAccelerator(alias, isMac) === pressed) return "fontUp";
  return WEBVIEW_SHORTCUT_ACTIONS.find(
    (action) => isAccelerator(bindings[action]) && canonicalAccelerator(bindings[action], isMac) === pressed,
  );
}

export type ShortcutSource = "native" | "webview";

/** Presses of one action from the other source within this window count once. */
export const DUPLICATE_WINDOW_MS = 100;

const monotonicNow = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * A dispatcher that drops the second of two presses of one action that arrive from the two
 * sources less than 100 ms apart (one press inside the focused window usually arrives as a
 * global shortcut and as a key event). A dropped press does not move the remembered one.
 */
export function createShortcutDispatcher(
  run: (action: ShortcutAction) => void,
  now: () => number = monotonicNow,
): (action: ShortcutAction, source: ShortcutSource) => void {
  let last: { action: ShortcutAction; source: ShortcutSource; at: number } | null = null;
  return (action, source) => {
    const at = now();
    if (last && last.action === action && last.source !== source && at - last.at < DUPLICATE_WINDOW_MS) return;
    last = { action, source, at };
    run(action);
  };
}
