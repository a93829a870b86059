import { afterEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import {
  DEFAULT_SHORTCUTS,
  SHORTCUT_ACTIONS,
  SHORTCUT_PAGES,
  WEBVIEW_SHORTCUT_ACTIONS,
  acceleratorFromEvent,
  createShortcutDispatcher,
  fontUpAlias,
  formatAccelerator,
  isAccelerator,
  isMacPlatform,
  matchWebviewShortcut,
  validateShortcuts,
  withDefaultShortcuts,
  type KeyLike,
  type ShortcutAction,
  type ShortcutBindings,
} from "./accelerators";

afterEach(() => setUiLanguage("zh"));

const key = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});
const bound = (changes: Partial<ShortcutBindings>): ShortcutBindings => ({ ...DEFAULT_SHORTCUTS, ...changes });

describe("the action table", () => {
  it("has 27 actions, each on exactly one editor page, 12 of them in-window", () => {
    expect(SHORTCUT_ACTIONS).toHaveLength(27);
    const paged = SHORTCUT_PAGES.flatMap((page) => page.actions);
    expect([...paged].sort()).toEqual(SHORTCUT_ACTIONS.map((entry) => entry.action).sort());
    expect(WEBVIEW_SHORTCUT_ACTIONS).toHaveLength(12);
    expect(validateShortcuts(DEFAULT_SHORTCUTS, false)).toBe("");
    expect(validateShortcuts(DEFAULT_SHORTCUTS, true)).toBe("");
  });
});

describe("isAccelerator", () => {
  it.each([
    ["CommandOrControl+H", true],
    ["F8", true],
    ["F24", true],
    ["Shift+F1", true],
    ["Control+Alt+Shift+Digit9", true],
    ["Alt+Backquote", true],
    ["H", false],
    ["F25", false],
    ["F0", false],
    ["Control", false],
    ["Control+Shift", false],
    ["Control+Control+H", false],
    ["Control+h", false],
    ["Ctrl+H", false],
    ["Control+KeyH", false],
    ["Control+Digit10", false],
    ["Control+", false],
    ["+H", false],
    ["", false],
    [null, false],
    [42, false],
  ])("%j → %s", (value, expected) => {
    expect(isAccelerator(value)).toBe(expected);
  });
});

describe("isMacPlatform", () => {
  it.each([
    ["MacIntel", true],
    ["macOS", true],
    ["iPhone", false],
    ["Linux x86_64", false],
    ["Win32", false],
    ["", false],
  ])("%s → %s", (platform, expected) => {
    expect(isMacPlatform(platform)).toBe(expected);
  });
});

describe("withDefaultShortcuts", () => {
  it.each([
    ["a letter alone is refused", { capture: "H" }, { capture: "CommandOrControl+H" }],
    ["a lone function key is accepted", { capture: "F8" }, { capture: "F8" }],
    ["a lone modifier is refused", { solve: "Shift" }, { solve: "CommandOrControl+Enter" }],
    ["unknown keys and non-strings are skipped", { nonsense: "F9", hide: 7 }, {}],
    ["null", null, {}],
    ["a number", 5, {}],
    ["an array", ["F8"], {}],
  ])("%s", (_name, stored, changes) => {
    expect(withDefaultShortcuts(stored)).toEqual(bound(changes as Partial<ShortcutBindings>));
  });

  it("never reads through the prototype", () => {
    const stored = JSON.parse('{"__proto__": {"capture": "F8"}, "constructor": "F9"}');
    expect(withDefaultShortcuts(stored)).toEqual(DEFAULT_SHORTCUTS);
  });
});

describe("validateShortcuts", () => {
  it.each([
    ["the defaults", {}, false, ""],
    ["an invalid accelerator", { solve: "Enter" }, false, "解题：请输入包含修饰键的完整组合。"],
    ["the same accelerator twice", { solve: "CommandOrControl+H" }, false, "“解题”与“截图”使用了相同快捷键。"],
    ["Control and CommandOrControl clash off macOS", { solve: "Control+H" }, false, "“解题”与“截图”使用了相同快捷键。"],
    ["but not on macOS", { solve: "Control+H" }, true, ""],
    ["modifier order does not matter", { reset: "Shift+CommandOrControl+V" }, false, "“切换回答模型”与“重置视图”使用了相同快捷键。"],
  ])("%s", (_name, changes, isMac, expected) => {
    expect(validateShortcuts(bound(changes as Partial<ShortcutBindings>), isMac)).toBe(expected);
  });

  it("names the actions in the interface language", () => {
    setUiLanguage("en");
    expect(validateShortcuts(bound({ solve: "CommandOrControl+H" }), false)).toBe("“Solve” and “Capture” use the same shortcut.");
  });
});

describe("fontUpAlias", () => {
  it.each([
    ["the defaults", {}, false, "CommandOrControl+Shift+Equal"],
    ["fontUp rebound", { fontUp: "Alt+Equal" }, false, undefined],
    ["another action holds the three parts in another order", { hide: "Shift+CommandOrControl+Equal" }, false, undefined],
    ["Control+Shift+Equal takes it off macOS", { hide: "Control+Shift+Equal" }, false, undefined],
    ["but not on macOS", { hide: "Control+Shift+Equal" }, true, "CommandOrControl+Shift+Equal"],
  ])("%s", (_name, changes, isMac, expected) => {
    expect(fontUpAlias(bound(changes as Partial<ShortcutBindings>), isMac)).toBe(expected);
  });
});

describe("formatAccelerator", () => {
  it.each([
    ["CommandOrControl+Shift+P", false, ["Ctrl", "⇧", "P"]],
    ["CommandOrControl+Shift+P", true, ["⌘", "⇧", "P"]],
    ["Control+Alt+Digit0", true, ["Ctrl", "⌥", "0"]],
    ["Alt+Backslash", false, ["Alt", "\\"]],
    ["CommandOrControl+Comma", false, ["Ctrl", ","]],
    ["CommandOrControl+Left", false, ["Ctrl", "←"]],
    ["Shift+Space", false, ["⇧", "Space"]],
    ["F8", false, ["F8"]],
    ["Alt+PageUp", false, ["Alt", "PageUp"]],
  ])("%s (mac %s)", (accelerator, isMac, parts) => {
    expect(formatAccelerator(accelerator, isMac)).toEqual(parts);
  });
});

describe("acceleratorFromEvent", () => {
  it.each([
    ["Control, Alt and H off macOS", key("KeyH", { ctrlKey: true, altKey: true }), false, "CommandOrControl+Alt+H"],
    ["Command and H on macOS", key("KeyH", { metaKey: true }), true, "CommandOrControl+H"],
    ["Control and H on macOS", key("KeyH", { ctrlKey: true }), true, "Control+H"],
    ["the Windows key plays no part", key("KeyH", { metaKey: true, shiftKey: true }), false, "Shift+H"],
    ["an arrow", key("ArrowLeft", { ctrlKey: true }), false, "CommandOrControl+Left"],
    ["a digit", key("Digit0", { ctrlKey: true }), false, "CommandOrControl+Digit0"],
    ["a lone function key", key("F8"), false, "F8"],
    ["a letter alone", key("KeyH"), false, null],
    ["a modifier alone", key("ControlLeft", { ctrlKey: true }), false, null],
    ["a key outside the grammar", key("NumpadEnter", { ctrlKey: true }), false, null],
  ])("%s", (_name, event, isMac, expected) => {
    expect(acceleratorFromEvent(event, isMac)).toBe(expected);
  });
});

describe("matchWebviewShortcut", () => {
  it.each([
    ["the default capture", {}, key("KeyH", { ctrlKey: true }), false, "capture"],
    ["a binding written Control+H matches off macOS", { capture: "Control+H" }, key("KeyH", { ctrlKey: true }), false, "capture"],
    ["modifier order in the binding does not matter", { solve: "Shift+CommandOrControl+Enter" }, key("Enter", { ctrlKey: true, shiftKey: true }), false, "solve"],
    ["the fontUp alias", {}, key("Equal", { ctrlKey: true, shiftKey: true }), false, "fontUp"],
    ["the alias is gone once fontUp is rebound", { fontUp: "Alt+Equal" }, key("Equal", { ctrlKey: true, shiftKey: true }), false, undefined],
    ["global-only actions never match in the window", {}, key("KeyB", { ctrlKey: true }), false, undefined],
    ["Command on macOS", {}, key("KeyG", { metaKey: true }), true, "answer"],
    ["Control on macOS is not Command", {}, key("KeyG", { ctrlKey: true }), true, undefined],
  ])("%s", (_name, changes, event, isMac, expected) => {
    expect(matchWebviewShortcut(event, bound(changes as Partial<ShortcutBindings>), isMac)).toBe(expected);
  });
});

describe("createShortcutDispatcher", () => {
  function run(presses: [ShortcutAction, "native" | "webview", number][]): ShortcutAction[] {
    const ran: ShortcutAction[] = [];
    let now = 0;
    const dispatch = createShortcutDispatcher((action) => ran.push(action), () => now);
    for (const [action, source, at] of presses) {
      now = at;
      dispatch(action, source);
    }
    return ran;
  }

  it.each<[string, [ShortcutAction, "native" | "webview", number][], number]>([
    ["one press from both sources runs once", [["capture", "native", 0], ["capture", "webview", 30]], 1],
    ["the other order too", [["capture", "webview", 0], ["capture", "native", 99]], 1],
    ["100 ms apart runs twice", [["capture", "native", 0], ["capture", "webview", 100]], 2],
    ["two presses from one source 150 ms apart", [["capture", "native", 0], ["capture", "native", 150]], 2],
    ["one source twice at once still runs twice", [["capture", "webview", 0], ["capture", "webview", 1]], 2],
    ["different actions are independent", [["capture", "native", 0], ["solve", "webview", 10]], 2],
    // A dropped press does not move the remembered one: 0 native, 50 webview (dropped),
    // 120 webview is 120 ms after the one that ran.
    ["a dropped press is not remembered", [["capture", "native", 0], ["capture", "webview", 50], ["capture", "webview", 120]], 2],
  ])("%s", (_name, presses, count) => {
    expect(run(presses)).toHaveLength(count);
  });
});
