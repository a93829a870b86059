import { describe, expect, it } from "vitest";
import { DEFAULT_SHORTCUTS } from "../overlay/accelerators";
import {
  clickThroughNote,
  creditsText,
  integerInRange,
  listedDisplayId,
  opacityFromPercent,
  shortcutReadout,
  supportsRegionCapture,
} from "./settingsRules";

describe("settings rules", () => {
  it("offers region capture where the shell can take one", () => {
    const cases: [string, boolean][] = [
      ["Win32", true],
      ["MacIntel", true],
      ["Linux x86_64", true],
      ["FreeBSD amd64", false],
      ["", false],
    ];
    for (const [platform, region] of cases) expect(supportsRegionCapture(platform), platform).toBe(region);
  });

  it("keeps the keys of the click-through note apart from the words in both languages", () => {
    expect(clickThroughNote("Press", "Ctrl + ⇧ + P", " to toggle click-through.")).toBe("Press Ctrl + ⇧ + P to toggle click-through.");
    expect(clickThroughNote("按", "Ctrl + ⇧ + P", "可切换穿透。")).toBe("按Ctrl + ⇧ + P 可切换穿透。");
  });

  it("reads the common shortcuts joined as the home page shows them", () => {
    const readout = shortcutReadout(DEFAULT_SHORTCUTS, false);
    expect(readout.quit).toBe("Ctrl + Q");
    expect(readout.move).toBe("Ctrl← / Ctrl↑ / Ctrl→ / Ctrl↓");
    expect(shortcutReadout(DEFAULT_SHORTCUTS, true).quit).toBe("⌘ + Q");
  });

  it("takes only values of the controls' own lists and ranges", () => {
    const displays = [{ id: 3 }, { id: 9 }];
    const cases: [unknown, unknown][] = [
      [integerInRange("7", 1, 10), 7],
      [integerInRange("11", 1, 10), undefined],
      [integerInRange("7.5", 1, 10), undefined],
      [integerInRange("", 1, 10), undefined],
      [integerInRange("-1", 1, 10), undefined],
      [listedDisplayId("9", displays), 9],
      [listedDisplayId("42", displays), undefined],
      [listedDisplayId("", displays), undefined],
      [listedDisplayId("9e0", displays), undefined],
      [opacityFromPercent("35"), 0.35],
      [opacityFromPercent("34"), undefined],
      [opacityFromPercent("100"), 1],
      [opacityFromPercent("NaN"), undefined],
    ];
    cases.forEach(([got, expected], index) => expect(got, String(index)).toBe(expected));
  });

  it("writes the credits in the interface language's form", () => {
    expect(creditsText(12500, "en")).toBe("12,500");
    expect(creditsText(12500, "zh")).toBe("12,500");
    expect(creditsText(undefined, "en")).toBe("—");
    expect(creditsText(Number.NaN, "zh")).toBe("—");
  });
});
