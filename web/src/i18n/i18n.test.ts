import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ADDED_TEXT_ROWS, ENGLISH_TEXTS, ENGLISH_TEXT_ROWS } from "./englishTexts";
import { LANGUAGES, LANGUAGE_NAMES, answerLanguageFromLocale, isLanguage, localizedPath } from "./languages";
import { UI_LANGUAGE_KEY, getUiLanguage, localize, setUiLanguage, useUiLanguage } from "./uiLanguage";
import { act, renderHook } from "@testing-library/react";

const placeholders = (text: string) => (text.match(/\{\d+\}/g) ?? []).sort();

describe("English text table", () => {
  it("has 490 distinct keys with matching placeholders, and the page's own rows beside them", () => {
    expect(ENGLISH_TEXT_ROWS).toHaveLength(490);
    expect(ENGLISH_TEXTS.size).toBe(490 + ADDED_TEXT_ROWS.length);
    for (const [key, english] of [...ENGLISH_TEXT_ROWS, ...ADDED_TEXT_ROWS]) {
      expect(english.length, key).toBeGreaterThan(0);
      expect(placeholders(english), key).toEqual(placeholders(key));
    }
  });

  it("keeps the order and the joining spaces of the table", () => {
    expect(ENGLISH_TEXT_ROWS[0][0]).toBe("回答未完整生成，请重试或切换模型。");
    expect(ENGLISH_TEXT_ROWS[489][0]).toBe("此截图模型已下线，请更新客户端并选择新的截图模型。");
    expect(ENGLISH_TEXTS.get("鼠标穿透：")).toBe("Click-through: ");
    expect(ENGLISH_TEXTS.get("页")).toBe(" ");
    expect(ENGLISH_TEXTS.get("上下滚动")).toBe(" to scroll");
    expect(ENGLISH_TEXTS.get("应用正在退出 / App is quitting")).toBe("App is quitting");
  });
});

// Rows whose English differs in form from a plain sentence: bilingual keys, pieces joined
// with other pieces on screen (their blanks do the joining) and the one whose argument brings
// its own blank.
const SPECIAL_ROWS: [string, string][] = [
  ["应用正在退出 / App is quitting", "App is quitting"],
  ["客户端正在处理，请稍后重试 / Desktop is busy", "Desktop is busy. Please try again shortly."],
  ["没有可删除的截图 / No screenshots", "No screenshots to delete"],
  ["请先截图 / Capture a screenshot first", "Capture a screenshot first"],
  ["请先开始录音并识别问题 / Start recording and capture a question first", "Start recording and capture a question first"],
  ["模型不可用 / Model unavailable", "Model unavailable"],
  ["鼠标穿透：", "Click-through: "],
  ["按", "Press"],
  ["可切换穿透。右侧设置按钮始终可点击，拖动其左侧分隔符可移动浮窗。", " to toggle click-through. Settings remains clickable; drag the divider to its left to move the overlay."],
  ["上下滚动", " to scroll"],
  [" · {0} 张", " · {0} images"],
  [" · {0} 分钟", " · {0} min"],
  ["字", " characters"],
  ["场面试", " interviews"],
  ["场", " sessions"],
  ["段转写", " transcript segments"],
  ["段转写 ·", " segments ·"],
  ["次回答", " answers"],
  ["第", "Page"],
  ["页", " "],
  ["秒", "s"],
  ["自动更新中{0}", "Updating{0}"],
];

describe("the English table's special rows", () => {
  it("keep their exact form, blanks included", () => {
    expect(SPECIAL_ROWS).toHaveLength(22);
    for (const [key, english] of SPECIAL_ROWS) expect(JSON.stringify(ENGLISH_TEXTS.get(key)), key).toBe(JSON.stringify(english));
  });

  it("are the only rows whose English begins or ends with a blank", () => {
    const special = new Set(SPECIAL_ROWS.map(([key]) => key));
    const padded = [...ENGLISH_TEXTS].filter(([, english]) => english !== english.trim()).map(([key]) => key);
    expect(padded.filter((key) => !special.has(key))).toEqual([]);
  });
});

describe("localize", () => {
  afterEach(() => setUiLanguage("zh"));

  it.each([
    ["zh", "服务暂时不可用 ({0})", [503], "服务暂时不可用 (503)"],
    ["en", "服务暂时不可用 ({0})", [503], "Service unavailable (503)"],
    ["zh", "截图 {0}", [], "截图 {0}"],
    ["en", "自动更新中{0}", [" 42%"], "Updating 42%"],
    ["en", "“{0}”与“{1}”使用了相同快捷键。", ["A"], "“A” and “{1}” use the same shortcut."],
    ["en", "截图 {0}", ["{0}"], "Screenshot {0}"],
    ["en", "开始录音 ", [], "开始录音 "],
    ["en", "没有这一行", [], "没有这一行"],
    ["en", "constructor", [], "constructor"],
    ["en", "__proto__", [], "__proto__"],
    ["en", "toString", [], "toString"],
    ["zh", "{0}{1}{0}", ["a", 0], "a0a"],
    // An argument is never scanned for placeholders again.
    ["zh", "{0}{1}", ["{1}", "x"], "{1}x"],
  ] as const)("%s %j %j", (language, text, args, expected) => {
    setUiLanguage(language);
    expect(localize(text, ...args)).toBe(expected);
  });
});

describe("language helpers", () => {
  it.each([
    ["pt_BR", "pt"],
    ["zh-Hant-TW", "zh"],
    ["fil-PH", "en"],
    ["", "en"],
    [undefined, "en"],
    ["  DE-at ", "de"],
    ["JA", "ja"],
  ])("answerLanguageFromLocale(%j) = %s", (locale, expected) => {
    expect(answerLanguageFromLocale(locale)).toBe(expected);
  });

  it.each([
    ["/app/subscription#credit-rates", "zh", "/zh/app/subscription#credit-rates"],
    ["app/resume", "en", "/en/app/resume"],
  ])("localizedPath(%j, %s)", (path, language, expected) => {
    expect(localizedPath(path, language)).toBe(expected);
  });

  it("lists 23 languages, each with its own name", () => {
    expect(LANGUAGES).toHaveLength(23);
    expect(LANGUAGES.every((code) => LANGUAGE_NAMES[code].length > 0)).toBe(true);
    expect([isLanguage("vi"), isLanguage("auto"), isLanguage("toString")]).toEqual([true, false, false]);
  });
});

describe("interface language store", () => {
  beforeEach(() => {
    localStorage.clear();
    setUiLanguage("zh");
  });

  it("persists a valid choice, sets html[lang] and notifies; ignores other values", () => {
    const { result } = renderHook(() => useUiLanguage());
    act(() => setUiLanguage("en"));
    expect(result.current).toBe("en");
    expect(localStorage.getItem(UI_LANGUAGE_KEY)).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    act(() => setUiLanguage("EN"));
    act(() => setUiLanguage("fr"));
    expect(getUiLanguage()).toBe("en");
  });

  it("keeps working when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => setUiLanguage("en")).not.toThrow();
    expect(getUiLanguage()).toBe("en");
    spy.mockRestore();
  });

  it("follows another window's write through the storage event, and nothing else", () => {
    const { result } = renderHook(() => useUiLanguage());
    const fire = (key: string, newValue: string | null) =>
      act(() => {
        window.dispatchEvent(new StorageEvent("storage", { key, newValue }));
      });
    fire(UI_LANGUAGE_KEY, "en");
    expect(result.current).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(localStorage.getItem(UI_LANGUAGE_KEY)).toBe("zh");
    fire(UI_LANGUAGE_KEY, "english");
    fire("other-key", "zh");
    expect(result.current).toBe("en");
  });

  it.each([
    ["en", "zh-CN", "en"],
    ["EN", "zh-TW", "zh"],
    ["english", "de-DE", "en"],
    [null, "ZH-hk", "zh"],
  ])("starts from stored %j with browser %s as %s", async (stored, browser, expected) => {
    vi.resetModules();
    localStorage.clear();
    if (stored !== null) localStorage.setItem(UI_LANGUAGE_KEY, stored);
    const language = vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
    document.documentElement.lang = "zh-CN";
    const fresh = await import("./uiLanguage");
    expect(fresh.getUiLanguage()).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
    language.mockRestore();
  });
});
