import { describe, expect, it } from "vitest";
import { linkDesktopState, type LinkDesktopSources } from "./linkDesktopState";

const SOURCES: LinkDesktopSources = {
  recording: true,
  busyText: "正在生成回答…",
  screenshotCount: 2,
  liveError: "",
  solverError: "截图解题超时，请重试。",
  preferences: { responseLength: "short", useKnowledge: true, language: "en", modelChoice: "auto" },
  solver: { mode: "acm", programmingLanguage: "Rust", modelChoice: "openai/gpt-5.6-terra" },
  models: {
    voice: [{ value: "auto", label: "自动选择", credits: 5 }],
    screenshot: [{ value: "openai/gpt-5.6-terra", label: "gpt-5.6-terra", credits: 20 }],
  },
};

describe("the desktop state a linked phone follows", () => {
  it("gathers the root's values, the live error before the solver's", () => {
    expect(linkDesktopState(SOURCES)).toEqual({
      recording: true,
      busy: true,
      screenshotCount: 2,
      error: "截图解题超时，请重试。",
      concise: true,
      knowledge: true,
      language: "en",
      mode: "acm",
      programmingLanguage: "Rust",
      voiceOptions: SOURCES.models.voice,
      screenshotOptions: SOURCES.models.screenshot,
      screenshotChoice: "openai/gpt-5.6-terra",
      screenshotModel: "gpt-5.6-terra",
      voiceModel: "auto",
    });
    expect(linkDesktopState({ ...SOURCES, liveError: "录音中断" }).error).toBe("录音中断");
  });

  it("leaves out the model label of a choice the options lack, and reads an idle desk", () => {
    const state = linkDesktopState({
      ...SOURCES,
      busyText: "",
      solverError: "",
      preferences: { ...SOURCES.preferences, responseLength: "balanced", useKnowledge: false },
      solver: { ...SOURCES.solver, modelChoice: "auto" },
    });
    expect("screenshotModel" in state).toBe(false);
    expect([state.busy, state.error, state.concise, state.knowledge]).toEqual([false, "", false, false]);
  });
});
