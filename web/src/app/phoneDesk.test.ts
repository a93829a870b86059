import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { CANCELLED, DONE, failed, type ActionOutcome } from "../interview/actionOutcome";
import { readAnswerPreferences, type AnswerPreferences } from "../prefs/preferences";
import { phoneDesk, type PhoneRootView } from "./phoneDesk";
import { handlePhoneCommand, type PhoneCommandInput } from "./phoneCommands";

type Outcomes = Partial<Record<"startCapture" | "answerCurrentQuestion" | "captureFullScreen" | "solve", ActionOutcome>>;

/** A root view whose actions log their calls and end with the given outcomes (else done). */
function fakeRoot(outcomes: Outcomes = {}, change: Partial<PhoneRootView> = {}) {
  const calls: string[] = [];
  let preferences: AnswerPreferences = readAnswerPreferences(null, "zh-cn");
  const log = (name: string) => () => void calls.push(name);
  const outcome = (name: keyof Outcomes) => () => {
    calls.push(name);
    return Promise.resolve(outcomes[name] ?? DONE);
  };
  const view: PhoneRootView = {
    quitGuard: { current: false },
    signingOut: { current: false },
    busyText: "",
    isRecording: () => false,
    uiLanguage: "zh",
    budget: { canStart: true, loading: false, lowBalance: false },
    screenshotCount: 1,
    currentQuestion: "What is a monad?",
    models: { voice: [{ value: "auto" }, { value: "openai/gpt-5.6-luna" }], screenshot: [{ value: "auto" }] },
    showLive: log("showLive"),
    showScreenshot: log("showScreenshot"),
    openBudget: log("openBudget"),
    startCapture: outcome("startCapture"),
    stopCapture: async () => void calls.push("stopCapture"),
    answerCurrentQuestion: outcome("answerCurrentQuestion"),
    captureFullScreen: outcome("captureFullScreen"),
    solve: outcome("solve"),
    removeLastScreenshot: log("removeLastScreenshot"),
    setPreferences: (update) => {
      preferences = update(preferences);
    },
    setSolveMode: log("setSolveMode"),
    setProgrammingLanguage: log("setProgrammingLanguage"),
    setScreenshotModel: log("setScreenshotModel"),
    ...change,
  };
  return { view, calls, preferences: () => preferences };
}

describe("the root's phone desk", () => {
  beforeEach(() => setUiLanguage("zh"));

  const cases: { command: PhoneCommandInput; outcomes?: Outcomes; change?: Partial<PhoneRootView>; rejects?: string; calls: string[] }[] = [
    { command: { action: "record-start" }, calls: ["showLive", "startCapture"] },
    { command: { action: "record-start" }, outcomes: { startCapture: failed("启动本机音频失败：no device") }, rejects: "启动本机音频失败：no device", calls: ["showLive", "startCapture"] },
    { command: { action: "record-start" }, outcomes: { startCapture: CANCELLED }, rejects: "录音在开始前已停止 / Recording stopped before it started", calls: ["showLive", "startCapture"] },
    { command: { action: "record-stop" }, change: { isRecording: () => true }, calls: ["stopCapture"] },
    { command: { action: "capture" }, outcomes: { captureFullScreen: failed("没有可用显示屏，请重新打开应用。") }, rejects: "没有可用显示屏，请重新打开应用。", calls: ["showScreenshot", "captureFullScreen"] },
    { command: { action: "solve" }, calls: ["showScreenshot", "solve"] },
    { command: { action: "solve" }, outcomes: { solve: failed("截图解题超时，请重试。") }, rejects: "截图解题超时，请重试。", calls: ["showScreenshot", "solve"] },
    { command: { action: "answer" }, change: { isRecording: () => true }, outcomes: { answerCurrentQuestion: failed("回答生成失败") }, rejects: "回答生成失败", calls: ["showLive", "answerCurrentQuestion"] },
    { command: { action: "answer" }, change: { isRecording: () => true, currentQuestion: undefined }, rejects: "请先开始录音并识别问题 / Start recording and capture a question first", calls: [] },
    { command: { action: "delete-screenshot" }, calls: ["removeLastScreenshot"] },
    { command: { action: "capture" }, change: { busyText: "正在截图…" }, rejects: "客户端正在处理，请稍后重试 / Desktop is busy", calls: [] },
  ];
  it.each(cases)("$command.action $outcomes $change", async ({ command, outcomes, change, rejects, calls: expected }) => {
    const { view, calls } = fakeRoot(outcomes, change);
    const run = handlePhoneCommand(command, phoneDesk(() => view));
    if (rejects === undefined) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(new Error(rejects));
    expect(calls).toEqual(expected);
  });

  it("changes the answer preferences the commands name and nothing else", async () => {
    const { view, preferences } = fakeRoot();
    const desk = phoneDesk(() => view);
    const before = preferences();
    for (const command of [
      { action: "concise", value: true },
      { action: "knowledge", value: false },
      { action: "language", value: "ja" },
      { action: "voice-model", value: "openai/gpt-5.6-luna" },
    ]) {
      await handlePhoneCommand(command, desk);
    }
    expect(preferences()).toEqual({
      ...before,
      responseLength: "short",
      useKnowledge: false,
      language: "ja",
      modelChoice: "openai/gpt-5.6-luna",
    });
  });

  it("reads the quit guard and the sign-out flag when the command arrives", async () => {
    const quitGuard = { current: false };
    const signingOut = { current: false };
    const { view, calls } = fakeRoot({}, { quitGuard, signingOut });
    const desk = phoneDesk(() => view);
    quitGuard.current = true;
    await expect(handlePhoneCommand({ action: "solve" }, desk)).rejects.toThrow("应用正在退出 / App is quitting");
    quitGuard.current = false;
    signingOut.current = true;
    await expect(handlePhoneCommand({ action: "solve" }, desk)).rejects.toThrow("正在退出登录，请稍后重试。");
    expect(calls).toEqual([]);
  });
});
