import { describe, expect, it } from "vitest";
import {
  MAX_SOLVE_REQUEST_BYTES,
  addToQueue,
  buildSolveRequest,
  canKeepCrop,
  chooseDisplay,
  cropPixels,
  estimateDataUrlBytes,
  fractionIn,
  previousAnswerFor,
  programmingLanguageLabel,
  readDisplays,
  rectBetween,
  removeFromQueue,
  replaceInQueue,
  solveRequestBody,
  utf8Length,
  type ScreenshotImage,
} from "./screenshotRules";

const images = (count: number): ScreenshotImage[] =>
  Array.from({ length: count }, (_, index) => ({ id: `id${index}`, data: `data:image/png;base64,${index}` }));
const ids = (list: readonly ScreenshotImage[]) => list.map((image) => image.id);

describe("the queue", () => {
  it("appends behind the last four and selects the new image", () => {
    const cases: [number, string[], number][] = [
      [0, ["new"], 0],
      [1, ["id0", "new"], 1],
      [4, ["id0", "id1", "id2", "id3", "new"], 4],
      [5, ["id1", "id2", "id3", "id4", "new"], 4],
    ];
    for (const [before, expected, selected] of cases) {
      const next = addToQueue(images(before), { id: "new", data: "x" });
      expect([ids(next.images), next.selected]).toEqual([expected, selected]);
    }
  });

  it("removes by index and moves the selection; an index outside the queue changes nothing", () => {
    const cases: [count: number, selected: number, index: number, expected: string[] | null, selectedAfter?: number][] = [
      [3, 2, 2, ["id0", "id1"], 1], // the selected last one: the new last one
      [3, 2, 0, ["id1", "id2"], 1], // before the selected one: back by one
      [4, 2, 0, ["id1", "id2", "id3"], 1], // the same, where the new last index would not hide it
      [3, 0, 2, ["id0", "id1"], 0], // after it: unchanged
      [3, 1, 1, ["id0", "id2"], 1], // the selected middle one: the next one takes its place
      [1, 0, 0, [], 0],
      [0, 0, -1, null], // the delete shortcut on an empty queue
      [5, 4, 5, null],
      [2, 0, -1, null],
      [2, 0, 0.5, null],
    ];
    for (const [count, selected, index, expected, selectedAfter] of cases) {
      const next = removeFromQueue(images(count), selected, index);
      if (expected === null) expect(next).toBeNull();
      else expect([ids(next!.images), next!.selected]).toEqual([expected, selectedAfter]);
    }
  });

  it("a crop keeps the image's id and place", () => {
    const next = replaceInQueue(images(3), 1, "data:image/png;base64,cropped")!;
    expect(next[1]).toEqual({ id: "id1", data: "data:image/png;base64,cropped" });
    expect([next[0], next[2]]).toEqual([images(3)[0], images(3)[2]]);
    expect(replaceInQueue([], 0, "x")).toBeNull();
  });
});

describe("displays", () => {
  const list = readDisplays([
    { id: 7, name: "Built-in Retina Display", width: 3024, height: 1964, primary: false },
    { id: 9, name: "DP-1", width: 1920, height: 1080, primary: true },
    { id: 3, name: "Built-in Display", width: 1, height: 1, primary: false },
  ]);

  it("keeps the host's order and names the built-in displays in the source language", () => {
    expect(list.map((display) => [display.id, display.name])).toEqual([
      [7, "内建视网膜显示器"],
      [9, "DP-1"],
      [3, "内建显示器"],
    ]);
    expect(() => readDisplays({})).toThrow();
    expect(() => readDisplays([{ name: "no id" }])).toThrow();
  });

  it("keeps a listed display, else takes the primary, else the first, else none", () => {
    const cases: [Parameters<typeof chooseDisplay>[0], number | undefined, number | undefined][] = [
      [list, 3, 3],
      [list, 42, 9],
      [list, undefined, 9],
      [list.filter((display) => !display.primary), 42, 7],
      [[], 3, undefined],
    ];
    for (const [displays, current, expected] of cases) expect(chooseDisplay(displays, current)).toBe(expected);
  });
});

it("estimates decoded bytes from the base64 behind the first comma", () => {
  const cases: [string, number][] = [
    ["data:image/png;base64,", 0],
    ["data:image/png;base64,QQ==", 3],
    ["data:image/png;base64,QUJD", 3],
    ["data:image/png;base64,QUJDRA", 5],
    [`data:image/jpeg;base64,${"A".repeat(2_666_668)}`, 2_000_001],
    [`data:image/jpeg;base64,${"A".repeat(2_666_666)}`, 2_000_000],
  ];
  for (const [url, bytes] of cases) expect(estimateDataUrlBytes(url)).toBe(bytes);
});

describe("the solve request", () => {
  const input = {
    images: images(2),
    question: "only the second part",
    programmingLanguage: "Kotlin" as const,
    mode: "leetcode" as const,
    language: "en" as const,
    intent: "solve" as const,
    modelChoice: "auto" as const,
    answer: "the answer so far",
  };

  it("has its keys in order, the images oldest first, and an empty previous answer for a solve", () => {
    const body = solveRequestBody(buildSolveRequest(input))!;
    expect(Object.keys(JSON.parse(body))).toEqual([
      "images", "question", "programmingLanguage", "mode", "language", "intent", "modelChoice", "previousAnswer",
    ]);
    expect(JSON.parse(body)).toMatchObject({ images: [images(2)[0].data, images(2)[1].data], programmingLanguage: "Kotlin", previousAnswer: "" });
    expect(buildSolveRequest({ ...input, intent: "debug" }).previousAnswer).toBe("the answer so far");
  });

  it("a debug carries at most 24,000 units and never half a surrogate pair", () => {
    const cases: [string, string][] = [
      ["short", "short"],
      ["a".repeat(24_001), "a".repeat(24_000)],
      ["a".repeat(23_999) + "😀", "a".repeat(23_999)], // the cut falls inside the pair
      ["a".repeat(23_998) + "😀x", "a".repeat(23_998) + "😀"],
    ];
    for (const [answer, expected] of cases) expect(previousAnswerFor("debug", answer)).toBe(expected);
    expect(previousAnswerFor("solve", "anything")).toBe("");
  });

  it("is sent at exactly 9,100,000 UTF-8 bytes and refused one byte above", () => {
    const empty = solveRequestBody(buildSolveRequest({ ...input, question: "" }))!;
    // Three-byte characters count three times: fill with "题" and then single bytes.
    const room = MAX_SOLVE_REQUEST_BYTES - utf8Length(empty);
    const question = "题".repeat(Math.floor(room / 3)) + "q".repeat(room % 3);
    const exact = solveRequestBody(buildSolveRequest({ ...input, question }));
    expect(exact && utf8Length(exact)).toBe(MAX_SOLVE_REQUEST_BYTES);
    expect(solveRequestBody(buildSolveRequest({ ...input, question: question + "q" }))).toBeNull();
  });
});

describe("the crop rectangle", () => {
  const box = { left: 100, top: 50, width: 200, height: 100 };

  it("turns positions into fractions of the shown image, clamped to it", () => {
    const cases: [number, number, { x: number; y: number }][] = [
      [100, 50, { x: 0, y: 0 }],
      [200, 100, { x: 0.5, y: 0.5 }],
      [400, 0, { x: 1, y: 0 }],
      [50, 500, { x: 0, y: 1 }],
    ];
    for (const [clientX, clientY, expected] of cases) expect(fractionIn(box, clientX, clientY)).toEqual(expected);
    expect(fractionIn({ left: 0, top: 0, width: 0, height: 0 }, 5, 5)).toEqual({ x: 0, y: 0 });
  });

  it("can be kept only with both sides at least 0.01", () => {
    const cases: [[number, number, number, number], boolean][] = [
      [[0, 0, 0.01, 0.01], true],
      [[0.5, 0.5, 0.2, 0.2], true],
      [[0.2, 0.2, 0.209, 0.5], false],
      [[0.2, 0.2, 0.5, 0.2], false],
    ];
    for (const [[ax, ay, bx, by], expected] of cases) {
      expect(canKeepCrop(rectBetween({ x: ax, y: ay }, { x: bx, y: by }))).toBe(expected);
    }
    expect(canKeepCrop(null)).toBe(false);
  });

  it("copies whole pixels of the natural image, at least one each way", () => {
    expect(cropPixels({ x: 0.5, y: 0.25, width: 0.5, height: 0.5 }, 640, 480)).toEqual({ sx: 320, sy: 120, width: 320, height: 240 });
    expect(cropPixels({ x: 0, y: 0, width: 0.001, height: 0.001 }, 100, 100)).toEqual({ sx: 0, sy: 0, width: 1, height: 1 });
  });
});

it("labels Python with its version and every other language by name", () => {
  expect(["Python", "C++", "SystemVerilog"].map(programmingLanguageLabel)).toEqual(["Python 3", "C++", "SystemVerilog"]);
});
