import { expect, it } from "vitest";
import { clampCorner, isRegionLargeEnough, regionBetween } from "./regionWindow";

it("spans the two corners whichever comes first, kept inside the viewport", () => {
  const cases: [[number, number], [number, number], [number, number, number, number], boolean][] = [
    [[10, 20], [310, 220], [10, 20, 300, 200], true],
    [[310, 220], [10, 20], [10, 20, 300, 200], true],
    [[10, 20], [11, 220], [10, 20, 1, 200], false],
    [[10, 20], [12, 22], [10, 20, 2, 2], true],
    [[10, 20], [300, 21.5], [10, 20, 290, 1.5], false],
    [[-5, -5], [900, 700], [0, 0, 800, 600], true],
  ];
  for (const [a, b, [x, y, width, height], large] of cases) {
    const region = regionBetween(
      clampCorner({ x: a[0], y: a[1] }, 800, 600),
      clampCorner({ x: b[0], y: b[1] }, 800, 600),
    );
    expect(region).toEqual({ x, y, width, height });
    expect(isRegionLargeEnough(region)).toBe(large);
  }
});
