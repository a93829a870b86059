import { describe, expect, it } from "vitest";
import { windowSizing, type WindowSizingInputs } from "./windowSizing";

const BASE: WindowSizingInputs = {
  signedIn: true,
  permissionPanel: false,
  settingsOpen: false,
  settingsPage: "main",
  settingsHomeHeight: 540,
  budgetWarning: false,
  toolbarWidth: 320,
  screenshots: 0,
  answer: false,
  screenshotAnswer: false,
  hasOtherAnswer: false,
  question: false,
  recording: false,
  busy: false,
  error: false,
};

const LIVE_ANSWER = { answer: true, hasOtherAnswer: true };

describe("window sizing", () => {
  it("follows what shows", () => {
    const cases: [string, Partial<WindowSizingInputs>, { height: number; width: number; content?: [number, number] }][] = [
      ["the toolbar alone", {}, { height: 82, width: 352 }],
      ["the worked example", { ...LIVE_ANSWER, screenshots: 2, toolbarWidth: 410 }, { height: 644, width: 760, content: [728, 478] }],
      ["the worked example under a budget warning", { ...LIVE_ANSWER, screenshots: 2, toolbarWidth: 410, budgetWarning: true }, { height: 754, width: 760, content: [728, 588] }],
      ["a budget warning alone", { budgetWarning: true }, { height: 282, width: 352, content: [320, 200] }],
      ["a screenshot answer", { answer: true, screenshotAnswer: true, hasOtherAnswer: true }, { height: 762, width: 800, content: [768, 680] }],
      ["recording without an answer", { recording: true }, { height: 250, width: 352, content: [320, 168] }],
      ["five screenshots, no panel", { screenshots: 5 }, { height: 166, width: 736 }],
      ["the permission panel wins over settings", { permissionPanel: true, settingsOpen: true, settingsPage: "budget" }, { height: 282, width: 512, content: [320, 200] }],
      ["the settings home at its measured height", { settingsOpen: true, settingsHomeHeight: 433 }, { height: 515, width: 352, content: [288, 433] }],
      ["the settings home under a warning", { settingsOpen: true, settingsHomeHeight: 433, budgetWarning: true }, { height: 625, width: 352, content: [288, 543] }],
      ["the pair page", { settingsOpen: true, settingsPage: "pair" }, { height: 352, width: 432, content: [400, 270] }],
      ["the budget page", { settingsOpen: true, settingsPage: "budget", budgetWarning: true }, { height: 552, width: 512, content: [480, 470] }],
      ["another page, with an answer behind it", { ...LIVE_ANSWER, settingsOpen: true, settingsPage: "screenshot" }, { height: 702, width: 512, content: [480, 620] }],
    ];
    for (const [name, inputs, expected] of cases) {
      const sizing = windowSizing({ ...BASE, ...inputs });
      const content = sizing.content ? [sizing.content.width, sizing.content.height] : undefined;
      expect({ name, height: sizing.height, width: sizing.width, content }).toEqual({ name, ...expected, content: expected.content });
    }
  });

  it("is framed until signed in", () => {
    expect(windowSizing({ ...BASE, signedIn: false }).floating).toBe(false);
    expect(windowSizing(BASE).floating).toBe(true);
  });
});
