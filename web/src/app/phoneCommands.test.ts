import { afterEach, describe, expect, it } from "vitest";
import { setUiLanguage, type UiLanguage } from "../i18n/uiLanguage";
import { CANCELLED, DONE, SKIPPED, failed, type ActionOutcome } from "../interview/actionOutcome";
import { handlePhoneCommand, type PhoneCommandInput, type PhoneDesk, type PhoneDeskActions, type PhoneDeskState } from "./phoneCommands";

afterEach(() => setUiLanguage("zh"));

const IDLE: PhoneDeskState = {
  quitting: false,
  signingOut: false,
  busy: false,
  recording: false,
  uiLanguage: "zh",
  budget: { canStart: true, loading: false, lowBalance: false },
  screenshotCount: 0,
  hasQuestion: false,
  voiceOptions: ["auto", "openai/gpt-5.6-luna"],
  screenshotOptions: ["auto", "openai/gpt-5.6-terra"],
};

type LongAction = "startRecording" | "capture" | "solve" | "answer";
type Outcomes = Partial<Record<LongAction, ActionOutcome>>;
const LONG_ACTIONS: ReadonlySet<string> = new Set<LongAction>(["startRecording", "capture", "solve", "answer"]);

/** A desk whose actions record their calls; the long ones end with `outcomes` (else done). */
function fakeDesk(state: Partial<PhoneDeskState>, outcomes: Outcomes = {}) {
  const calls: unknown[][] = [];
  const action =
    (name: keyof PhoneDeskActions) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return Promise.resolve(LONG_ACTIONS.has(name) ? (outcomes[name as LongAction] ?? DONE) : undefined);
    };
  const names: (keyof PhoneDeskActions)[] = [
    "startRecording", "stopRecording", "openBudget", "capture", "deleteLastScreenshot", "solve", "answer",
    "setConcise", "setUseKnowledge", "setAnswerLanguage", "setSolveMode", "setProgrammingLanguage",
    "setScreenshotModel", "setVoiceModel",
  ];
  const desk = Object.fromEntries(names.map((name) => [name, action(name)])) as unknown as PhoneDesk;
  desk.state = () => ({ ...IDLE, ...state });
  return { desk, calls };
}

interface Case {
  name: string;
  state?: Partial<PhoneDeskState>;
  command: PhoneCommandInput;
  outcomes?: Outcomes;
  /** The rejection's message; none = resolves. */
  rejects?: string;
  calls: unknown[][];
}

const LOW_BALANCE = { canStart: true, loading: false, lowBalance: true };
const BUSY_ZH = "客户端正在处理，请稍后重试 / Desktop is busy";
const START_CUT_SHORT_ZH = "录音在开始前已停止 / Recording stopped before it started";
const CUT_SHORT_ZH = "操作在完成前已停止 / Stopped before it finished";

const CASES: Case[] = [
  { name: "quitting (zh)", state: { quitting: true, recording: true }, command: { action: "record-stop" }, rejects: "应用正在退出 / App is quitting", calls: [] },
  { name: "quitting (en)", state: { quitting: true, uiLanguage: "en" }, command: { action: "concise", value: true }, rejects: "App is quitting", calls: [] },
  { name: "quitting before busy", state: { quitting: true, busy: true }, command: { action: "capture" }, rejects: "应用正在退出 / App is quitting", calls: [] },
  { name: "signing out", state: { signingOut: true }, command: { action: "record-start" }, rejects: "正在退出登录，请稍后重试。", calls: [] },
  { name: "signing out (en)", state: { signingOut: true, uiLanguage: "en" }, command: { action: "mode", value: "acm" }, rejects: "Signing out. Please try again shortly.", calls: [] },
  { name: "busy answer before the recording check", state: { busy: true }, command: { action: "answer" }, rejects: BUSY_ZH, calls: [] },
  { name: "busy answer (en)", state: { busy: true, uiLanguage: "en" }, command: { action: "answer" }, rejects: "Desktop is busy. Please try again shortly.", calls: [] },
  { name: "busy capture", state: { busy: true }, command: { action: "capture" }, rejects: BUSY_ZH, calls: [] },
  { name: "busy solve", state: { busy: true, screenshotCount: 2 }, command: { action: "solve" }, rejects: BUSY_ZH, calls: [] },
  { name: "busy delete", state: { busy: true, screenshotCount: 2 }, command: { action: "delete-screenshot" }, rejects: BUSY_ZH, calls: [] },
  { name: "busy concise still applied", state: { busy: true }, command: { action: "concise", value: true }, calls: [["setConcise", true]] },
  { name: "busy record-start still starts", state: { busy: true }, command: { action: "record-start" }, calls: [["startRecording"]] },
  { name: "record-start", command: { action: "record-start" }, calls: [["startRecording"]] },
  { name: "record-start while recording", state: { recording: true }, command: { action: "record-start" }, calls: [] },
  { name: "record-start on a low balance", state: { budget: LOW_BALANCE }, command: { action: "record-start" }, rejects: "请在客户端确认面试积分预估后开始录音。", calls: [["openBudget"]] },
  { name: "record-start on a low balance (en)", state: { budget: LOW_BALANCE, uiLanguage: "en" }, command: { action: "record-start" }, rejects: "Confirm the interview budget on your desktop to start recording.", calls: [["openBudget"]] },
  { name: "record-start while the budget loads", state: { budget: { canStart: true, loading: true, lowBalance: false } }, command: { action: "record-start" }, rejects: "请在客户端确认面试积分预估后开始录音。", calls: [["openBudget"]] },
  { name: "record-start without cover", state: { budget: { canStart: false, loading: false, lowBalance: false } }, command: { action: "record-start" }, rejects: "请在客户端确认面试积分预估后开始录音。", calls: [["openBudget"]] },
  { name: "record-start that fails", command: { action: "record-start" }, outcomes: { startRecording: failed("启动本机音频失败：no device") }, rejects: "启动本机音频失败：no device", calls: [["startRecording"]] },
  { name: "record-start cut short by a stop", command: { action: "record-start" }, outcomes: { startRecording: CANCELLED }, rejects: START_CUT_SHORT_ZH, calls: [["startRecording"]] },
  { name: "record-start cut short by a stop (en)", state: { uiLanguage: "en" }, command: { action: "record-start" }, outcomes: { startRecording: CANCELLED }, rejects: "Recording was stopped before it started.", calls: [["startRecording"]] },
  { name: "record-stop", state: { recording: true }, command: { action: "record-stop" }, calls: [["stopRecording"]] },
  { name: "record-stop while nothing records", command: { action: "record-stop" }, calls: [] },
  { name: "capture", command: { action: "capture" }, calls: [["capture"]] },
  { name: "capture that fails", command: { action: "capture" }, outcomes: { capture: failed("显示屏已断开，请重新选择。") }, rejects: "显示屏已断开，请重新选择。", calls: [["capture"]] },
  { name: "capture cut short", command: { action: "capture" }, outcomes: { capture: CANCELLED }, rejects: CUT_SHORT_ZH, calls: [["capture"]] },
  { name: "capture taken by another in the same moment", command: { action: "capture" }, outcomes: { capture: SKIPPED }, rejects: BUSY_ZH, calls: [["capture"]] },
  { name: "delete with no images", command: { action: "delete-screenshot" }, rejects: "没有可删除的截图 / No screenshots", calls: [] },
  { name: "delete with no images (en)", state: { uiLanguage: "en" }, command: { action: "delete-screenshot" }, rejects: "No screenshots to delete", calls: [] },
  { name: "delete", state: { screenshotCount: 3 }, command: { action: "delete-screenshot" }, calls: [["deleteLastScreenshot"]] },
  { name: "solve with no images", command: { action: "solve" }, rejects: "请先截图 / Capture a screenshot first", calls: [] },
  { name: "solve", state: { screenshotCount: 1 }, command: { action: "solve" }, calls: [["solve"]] },
  { name: "solve that fails", state: { screenshotCount: 1 }, command: { action: "solve" }, outcomes: { solve: failed("积分不足，请先在网页端充值。") }, rejects: "积分不足，请先在网页端充值。", calls: [["solve"]] },
  { name: "solve taken by another in the same moment (en)", state: { screenshotCount: 1, uiLanguage: "en" }, command: { action: "solve" }, outcomes: { solve: SKIPPED }, rejects: "Desktop is busy. Please try again shortly.", calls: [["solve"]] },
  { name: "answer without a question", state: { recording: true }, command: { action: "answer" }, rejects: "请先开始录音并识别问题 / Start recording and capture a question first", calls: [] },
  { name: "answer while not recording", state: { hasQuestion: true }, command: { action: "answer" }, rejects: "请先开始录音并识别问题 / Start recording and capture a question first", calls: [] },
  { name: "answer", state: { hasQuestion: true, recording: true }, command: { action: "answer" }, calls: [["answer"]] },
  { name: "answer that fails", state: { hasQuestion: true, recording: true }, command: { action: "answer" }, outcomes: { answer: failed("回答未完整生成，请重试或切换模型。") }, rejects: "回答未完整生成，请重试或切换模型。", calls: [["answer"]] },
  { name: "answer cut short by a stop (en)", state: { hasQuestion: true, recording: true, uiLanguage: "en" }, command: { action: "answer" }, outcomes: { answer: CANCELLED }, rejects: "Stopped before it finished.", calls: [["answer"]] },
  { name: "concise off", command: { action: "concise", value: false }, calls: [["setConcise", false]] },
  { name: "knowledge", command: { action: "knowledge", value: false }, calls: [["setUseKnowledge", false]] },
  { name: "language", command: { action: "language", value: "ja" }, calls: [["setAnswerLanguage", "ja"]] },
  { name: "mode", command: { action: "mode", value: "leetcode" }, calls: [["setSolveMode", "leetcode"]] },
  { name: "programming language", command: { action: "programming-language", value: "Rust" }, calls: [["setProgrammingLanguage", "Rust"]] },
  { name: "screenshot model offered", command: { action: "screenshot-model", value: "openai/gpt-5.6-terra" }, calls: [["setScreenshotModel", "openai/gpt-5.6-terra"]] },
  { name: "screenshot model not offered", command: { action: "screenshot-model", value: "google/gemini-3.5-flash-lite" }, rejects: "模型不可用 / Model unavailable", calls: [] },
  { name: "voice model offered", command: { action: "voice-model", value: "openai/gpt-5.6-luna" }, calls: [["setVoiceModel", "openai/gpt-5.6-luna"]] },
  { name: "voice model not offered (en)", state: { uiLanguage: "en" }, command: { action: "voice-model", value: "default" }, rejects: "Model unavailable", calls: [] },
  { name: "voice model offered but outside the catalogue", state: { voiceOptions: ["made-up"] }, command: { action: "voice-model", value: "made-up" }, rejects: "模型不可用 / Model unavailable", calls: [] },
  { name: "a value of the wrong type", command: { action: "concise", value: "true" }, calls: [] },
  { name: "a language outside the list", command: { action: "language", value: "xx" }, calls: [] },
  { name: "transcript (the link's own)", command: { action: "transcript", value: true }, calls: [] },
  { name: "unknown action", command: { action: "reboot" }, calls: [] },
  { name: "constructor", command: { action: "constructor" }, calls: [] },
  { name: "__proto__", command: { action: "__proto__" }, calls: [] },
  { name: "toString", command: { action: "toString" }, calls: [] },
];

describe("handlePhoneCommand", () => {
  it.each(CASES)("$name", async ({ state = {}, command, outcomes, rejects, calls: expected }) => {
    setUiLanguage((state.uiLanguage ?? "zh") as UiLanguage);
    const { desk, calls } = fakeDesk(state, outcomes);
    const run = handlePhoneCommand(command, desk);
    if (rejects === undefined) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(new Error(rejects));
    expect(calls).toEqual(expected);
  });

  it("reads the desk when the command arrives, not when the handler was made", async () => {
    let quitting = false;
    const { desk, calls } = fakeDesk({});
    const live = { ...desk, state: () => ({ ...IDLE, quitting }) };
    await handlePhoneCommand({ action: "capture" }, live);
    quitting = true;
    await expect(handlePhoneCommand({ action: "capture" }, live)).rejects.toThrow("应用正在退出 / App is quitting");
    expect(calls).toEqual([["capture"]]);
  });
});
