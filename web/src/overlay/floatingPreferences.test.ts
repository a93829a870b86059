import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SHORTCUTS } from "./accelerators";
import {
  FLOATING_PREFERENCES_KEY,
  SHORTCUTS_KEY,
  readFloatingPreferences,
  readShortcutBindings,
} from "./floatingPreferences";

afterEach(() => localStorage.clear());

const storeRaw = (key: string, raw: string) => localStorage.setItem(key, raw);

describe("readFloatingPreferences", () => {
  it.each([
    ["nothing stored", null, { theme: "dark", opacity: 1, fontSize: 16 }],
    ["broken JSON", "{theme:", { theme: "dark", opacity: 1, fontSize: 16 }],
    ["null", "null", { theme: "dark", opacity: 1, fontSize: 16 }],
    ["a number", "7", { theme: "dark", opacity: 1, fontSize: 16 }],
    ["an array", '["light", 0.5, 20]', { theme: "dark", opacity: 1, fontSize: 16 }],
    ["every theme kept", '{"theme":"transparent-light"}', { theme: "transparent-light", opacity: 1, fontSize: 16 }],
    ["an unknown theme", '{"theme":"neon","opacity":0.5,"fontSize":20}', { theme: "dark", opacity: 0.5, fontSize: 20 }],
    ["opacity 0 reads as 1", '{"opacity":0}', { theme: "dark", opacity: 1, fontSize: 16 }],
    ["opacity 0.2 reads as 0.35", '{"opacity":0.2}', { theme: "dark", opacity: 0.35, fontSize: 16 }],
    ["opacity above 1", '{"opacity":3}', { theme: "dark", opacity: 1, fontSize: 16 }],
    ["opacity as text", '{"opacity":"0.5"}', { theme: "dark", opacity: 1, fontSize: 16 }],
    ["font size 30 reads as 24", '{"fontSize":30}', { theme: "dark", opacity: 1, fontSize: 24 }],
    ["font size 2 reads as 12", '{"fontSize":2}', { theme: "dark", opacity: 1, fontSize: 12 }],
    ["an overflowing number", '{"fontSize":1e999}', { theme: "dark", opacity: 1, fontSize: 24 }],
    ["fields only from the record itself", '{"__proto__":{"theme":"light"},"light":1}', { theme: "dark", opacity: 1, fontSize: 16 }],
  ])("%s", (_name, raw, expected) => {
    if (raw !== null) storeRaw(FLOATING_PREFERENCES_KEY, raw);
    expect(readFloatingPreferences()).toEqual(expected);
  });

  it("storage that throws gives the defaults", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    expect(readFloatingPreferences()).toEqual({ theme: "dark", opacity: 1, fontSize: 16 });
    expect(readShortcutBindings(false)).toEqual(DEFAULT_SHORTCUTS);
  });
});

describe("readShortcutBindings", () => {
  it.each([
    ["null", "null"],
    ["a number", "12"],
    ["an array", '["F8"]'],
    ["broken JSON", '{"capture":'],
    ["a prototype key", '{"__proto__":{"capture":"F8"}}'],
    ["a clash", '{"solve":"CommandOrControl+H"}'],
    ["a clash in another spelling", '{"solve":"Control+H"}'],
  ])("%s gives the defaults and writes nothing", (_name, raw) => {
    storeRaw(SHORTCUTS_KEY, raw);
    expect(readShortcutBindings(false)).toEqual(DEFAULT_SHORTCUTS);
    expect(localStorage.getItem(SHORTCUTS_KEY)).toBe(raw);
  });

  it("keeps valid stored bindings and skips a malformed one", () => {
    storeRaw(SHORTCUTS_KEY, JSON.stringify({ capture: "F8", solve: "H", extra: "F9" }));
    expect(readShortcutBindings(false)).toEqual({ ...DEFAULT_SHORTCUTS, capture: "F8" });
  });

  it("a spelling that clashes elsewhere is fine on macOS", () => {
    storeRaw(SHORTCUTS_KEY, JSON.stringify({ solve: "Control+H" }));
    expect(readShortcutBindings(true)).toEqual({ ...DEFAULT_SHORTCUTS, solve: "Control+H" });
  });
});
