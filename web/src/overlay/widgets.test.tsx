import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { FloatingShell, textDirection } from "./FloatingShell";
import { HotwordEditor, hotwordPieces } from "./HotwordEditor";
import { ModelSelect } from "./ModelSelect";
import { permissionFromError, stripPermissionPrefix } from "./permissions";

afterEach(() => {
  cleanup();
  setUiLanguage("zh");
});

describe("permissionFromError", () => {
  it.each([
    ["SCREEN_CAPTURE_PERMISSION_REQUIRED: 请允许", "screenRecording"],
    ["请在系统设置中允许 Corvane 录制屏幕，再返回这里重新截图。", "screenRecording"],
    ["请在系统设置里打开屏幕与系统录制，允许 Corvane", "screenRecording"],
    ["需要麦克风权限。请在“系统设置 → 隐私与安全性 → 麦克风”中允许 Corvane，然后重新开始监听。", "microphone"],
    ["麦克风尚未授权。", "microphone"],
    ["麦克风权限被拒绝", "microphone"],
    ["需要系统音频录制权限。", "systemAudio"],
    ["系统音频尚未授权。", "systemAudio"],
    ["无法启动采集", undefined],
    ["", undefined],
  ])("%s → %s", (text, expected) => {
    expect(permissionFromError(text)).toBe(expected);
  });

  it("strips the prefix and its blanks only", () => {
    expect(stripPermissionPrefix("SCREEN_CAPTURE_PERMISSION_REQUIRED:  允许录屏 ")).toBe("允许录屏");
    expect(stripPermissionPrefix("允许录屏 ")).toBe("允许录屏 ");
  });
});

describe("textDirection", () => {
  it.each([
    ["Hello", "ltr"],
    ["مرحبا بك", "rtl"],
    ["  123 — שלום", "rtl"],
    ["你好 مرحبا", "ltr"],
    ["**123**", "ltr"],
  ])("%s → %s", (text, expected) => {
    expect(textDirection(text)).toBe(expected);
  });
});

describe("HotwordEditor", () => {
  const commit = (value: string) => {
    const input = screen.getByLabelText("热词");
    fireEvent.change(input, { target: { value } });
    fireEvent.keyDown(input, { key: "Enter" });
    return input as HTMLInputElement;
  };

  it("splits at both commas and line breaks, trims and keeps the order", () => {
    expect(hotwordPieces(" Kafka，gRPC,\n  , React\r\nVue ")).toEqual(["Kafka", "gRPC", "React", "Vue"]);
    const onChange = vi.fn();
    render(<HotwordEditor value={["gRPC"]} onChange={onChange} />);
    const input = commit("Kafka，gRPC, Redis");
    expect(onChange).toHaveBeenCalledWith(["gRPC", "Kafka", "Redis"]);
    expect(input.value).toBe("");
  });

  it.each([
    ["a 101st term", Array.from({ length: 100 }, (_, i) => `t${i}`), "one-more"],
    ["a term of 51 code points, even in a short list", ["a"], "😀".repeat(51)],
  ])("refuses %s and keeps the input", (_name, value, entry) => {
    const onChange = vi.fn();
    render(<HotwordEditor value={value} onChange={onChange} />);
    const input = commit(entry);
    expect(screen.getByRole("alert").textContent).toBe("最多 100 个热词，每个不超过 50 个字。");
    expect(onChange).not.toHaveBeenCalled();
    expect(input.value).toBe(entry);
  });

  it("accepts 50 code points and a repeat of a term already in a full list", () => {
    const onChange = vi.fn();
    const full = Array.from({ length: 100 }, (_, i) => `t${i}`);
    render(<HotwordEditor value={full} onChange={onChange} />);
    commit("t5");
    expect(onChange).toHaveBeenLastCalledWith(full);
    cleanup();
    render(<HotwordEditor value={[]} onChange={onChange} />);
    commit("😀".repeat(50));
    expect(onChange).toHaveBeenLastCalledWith(["😀".repeat(50)]);
  });

  it("Enter while composing does not commit; a word's button removes it", () => {
    const onChange = vi.fn();
    render(<HotwordEditor value={["Kafka", "Redis"]} onChange={onChange} />);
    const input = screen.getByLabelText("热词");
    fireEvent.change(input, { target: { value: "中" } });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "删除热词 Kafka" }));
    expect(onChange).toHaveBeenCalledWith(["Redis"]);
  });
});

describe("ModelSelect", () => {
  const models = (voice: { value: string; label: string; credits: number }[], loading = false) => ({
    voice,
    screenshot: [],
    loading,
    refresh: vi.fn(),
  });

  it.each([
    ["while loading", true, "加载中…"],
    ["when the list failed", false, "模型列表不可用"],
  ])("an empty list %s shows one disabled option", (_name, loading, text) => {
    render(<ModelSelect kind="voice" models={models([], loading)} onChange={() => {}} />);
    const select = screen.getByLabelText("面试回答模型") as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect(Array.from(select.options).map((option) => [option.value, option.textContent])).toEqual([["auto", text]]);
    expect((screen.getByRole("button", { name: "刷新面试回答模型" }) as HTMLButtonElement).disabled).toBe(loading);
  });

  it("lists the models, prices the chosen one and refreshes on request", () => {
    setUiLanguage("en");
    const state = models([
      { value: "auto", label: "自动选择", credits: 5 },
      { value: "x/fast", label: "fast", credits: 2 },
    ]);
    const onChange = vi.fn();
    render(<ModelSelect kind="voice" models={state} value="x/fast" onChange={onChange} />);
    const select = screen.getByLabelText("Answer model") as HTMLSelectElement;
    expect(Array.from(select.options).map((option) => option.textContent)).toEqual(["Automatic selection", "fast"]);
    expect(select.title).toBe("fast");
    expect(screen.getByText("2 credits/use")).toBeTruthy();
    fireEvent.change(select, { target: { value: "auto" } });
    expect(onChange).toHaveBeenCalledWith("auto");
    fireEvent.click(screen.getByRole("button", { name: "Refresh Interview answers models" }));
    expect(state.refresh).toHaveBeenCalled();
  });
});

describe("the answer pagination", () => {
  it("scrolls the answer view alone, never a linked phone's reader", () => {
    // jsdom lays nothing out.
    if (!("ResizeObserver" in window)) {
      vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    }
    const scrolled = vi.fn();
    const scrollBy = Element.prototype.scrollBy;
    Element.prototype.scrollBy = scrolled;
    const heard: string[] = [];
    const listen = (event: string) => (e: Event) => heard.push(`${event} ${JSON.stringify((e as CustomEvent).detail)}`);
    const onAnswer = listen("cvn:answer-scroll");
    const onReader = listen("cvn:reader-scroll");
    window.addEventListener("cvn:answer-scroll", onAnswer);
    window.addEventListener("cvn:reader-scroll", onReader);
    try {
      render(
        <FloatingShell answer="An answer" answerSource="live" isCapturing={false} busy="" error="" images={[]} settingsOpen={false} settingsPage="main" />,
      );
      fireEvent.click(screen.getByRole("button", { name: "上一页" }));
      fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    } finally {
      window.removeEventListener("cvn:answer-scroll", onAnswer);
      window.removeEventListener("cvn:reader-scroll", onReader);
      vi.unstubAllGlobals();
      if (scrollBy) Element.prototype.scrollBy = scrollBy;
      else delete (Element.prototype as Partial<Element>).scrollBy;
    }
    expect(scrolled).toHaveBeenCalledTimes(2);
    expect(heard).toEqual([
      'cvn:answer-scroll {"direction":-1,"page":true}',
      'cvn:answer-scroll {"direction":1,"page":true}',
    ]);
  });
});
