import { describe, expect, it } from "vitest";
import { answerPanelHeight, arrangeFloatingWindow, clampValue, type LayoutRect, type LayoutSize } from "./geometry";

const WORK: LayoutRect = { x: 0, y: 0, width: 1920, height: 1040 };
const bar = (x: number, y: number, width = 420, height = 50): LayoutRect => ({ x, y, width, height });

interface Case {
  name: string;
  work?: LayoutRect;
  bar: LayoutRect;
  content?: LayoutSize;
  queue?: LayoutSize;
  window: LayoutRect;
  barAt: [number, number];
  panel?: LayoutRect;
  placement: string;
}

const CASES: Case[] = [
  {
    name: "room below: the panel goes under the toolbar",
    bar: bar(800, 20),
    content: { width: 388, height: 478 },
    window: { x: 788, y: 8, width: 444, height: 564 },
    barAt: [12, 12],
    panel: { x: 12, y: 74, width: 388, height: 478 },
    placement: "below",
  },
  {
    name: "little room below: the panel goes above",
    bar: bar(100, 900),
    content: { width: 728, height: 478 },
    window: { x: 88, y: 398, width: 752, height: 564 },
    barAt: [12, 502],
    panel: { x: 12, y: 12, width: 728, height: 478 },
    placement: "above",
  },
  {
    name: "a queue pushes the toolbar down by its height",
    bar: bar(100, 20),
    content: { width: 728, height: 478 },
    queue: { width: 304, height: 72 },
    window: { x: 88, y: 0, width: 752, height: 648 },
    barAt: [12, 96],
    panel: { x: 12, y: 158, width: 728, height: 478 },
    placement: "below",
  },
  {
    name: "with a queue, a panel above the toolbar goes above the strip and its room excludes it",
    bar: bar(100, 900),
    content: { width: 728, height: 900 },
    queue: { width: 304, height: 72 },
    // room above 900 - 24 - 84 = 792, below 66.
    window: { x: 88, y: 0, width: 752, height: 962 },
    barAt: [12, 900],
    panel: { x: 12, y: 12, width: 728, height: 792 },
    placement: "above",
  },
  {
    name: "a toolbar past the right edge is clamped; no content",
    bar: bar(1700, 500),
    window: { x: 1476, y: 488, width: 444, height: 74 },
    barAt: [12, 12],
    placement: "none",
  },
  {
    name: "content taller than both sides is cut to the larger room",
    bar: bar(100, 400),
    content: { width: 400, height: 5000 },
    // room above 376, below 566: below wins and takes all of it.
    window: { x: 88, y: 388, width: 444, height: 652 },
    barAt: [12, 12],
    panel: { x: 12, y: 74, width: 400, height: 566 },
    placement: "below",
  },
  {
    name: "the minimum width near the right edge moves the window, not the toolbar",
    bar: bar(1900, 100, 200),
    window: { x: 1600, y: 88, width: 320, height: 74 },
    barAt: [108, 12],
    placement: "none",
  },
  {
    name: "a toolbar wider than the work area keeps the window's left edge inside",
    work: { x: 100, y: 50, width: 300, height: 700 },
    bar: bar(600, 300, 420),
    window: { x: 100, y: 288, width: 444, height: 74 },
    barAt: [12, 12],
    placement: "none",
  },
  {
    name: "a work area away from the origin (second monitor left of the first)",
    work: { x: -1280, y: 0, width: 1280, height: 984 },
    bar: bar(-5000, -100),
    content: { width: 400, height: 200 },
    window: { x: -1280, y: 0, width: 444, height: 286 },
    barAt: [12, 12],
    panel: { x: 12, y: 74, width: 400, height: 200 },
    placement: "below",
  },
];

describe("arrangeFloatingWindow", () => {
  it.each(CASES)("$name", (c) => {
    const work = c.work ?? WORK;
    const layout = arrangeFloatingWindow(work, c.bar, c.content, c.queue);
    expect(layout.window).toEqual(c.window);
    expect([layout.bar.x, layout.bar.y]).toEqual(c.barAt);
    expect(layout.bar.width).toBe(c.bar.width);
    expect(layout.content).toEqual(c.panel);
    expect(layout.placement).toBe(c.placement);
  });

  it("keeps every part of the window inside the work area wherever the toolbar starts", () => {
    const work = { x: 40, y: 30, width: 1200, height: 800 };
    for (const x of [-3000, 0, 600, 1150, 5000]) {
      for (const y of [-3000, 0, 400, 790, 5000]) {
        for (const content of [undefined, { width: 500, height: 300 }, { width: 3000, height: 3000 }]) {
          for (const queue of [undefined, { width: 304, height: 72 }]) {
            const { window: frame } = arrangeFloatingWindow(work, bar(x, y), content, queue);
            expect(frame.x).toBeGreaterThanOrEqual(work.x);
            expect(frame.y).toBeGreaterThanOrEqual(work.y);
            expect(frame.x + frame.width).toBeLessThanOrEqual(work.x + work.width);
            expect(frame.y + frame.height).toBeLessThanOrEqual(work.y + work.height);
          }
        }
      }
    }
  });

  it("ties between the rooms go below", () => {
    // room above = 520 - 24 = 496, room below = 1040 - 570 - 24 = 446: above.
    expect(arrangeFloatingWindow(WORK, bar(100, 520), { width: 300, height: 500 }).placement).toBe("above");
    // room above = room below = 471.
    expect(arrangeFloatingWindow(WORK, bar(100, 495), { width: 300, height: 500 }).placement).toBe("below");
  });
});

describe("clampValue", () => {
  it.each([
    [5, 0, 10, 5],
    [-1, 0, 10, 0],
    [11, 0, 10, 10],
    [5, 10, 0, 10], // low wins over high
  ])("clampValue(%d, %d, %d) = %d", (value, low, high, expected) => {
    expect(clampValue(value, low, high)).toBe(expected);
  });
});

describe("answerPanelHeight", () => {
  const none = {
    answer: false,
    screenshotAnswer: false,
    hasOtherAnswer: false,
    question: false,
    recording: false,
    busy: false,
    error: false,
  };
  it.each([
    [{}, undefined],
    [{ answer: true, screenshotAnswer: true }, 680],
    [{ answer: true }, 478],
    [{ screenshotAnswer: true }, undefined],
    [{ error: true }, 168],
    [{ busy: true }, 168],
    [{ recording: true }, 168],
    [{ question: true }, 168],
    [{ hasOtherAnswer: true }, 168],
    [{ answer: true, error: true }, 478],
  ])("%j gives %s", (state, expected) => {
    expect(answerPanelHeight({ ...none, ...state })).toBe(expected);
  });
});
