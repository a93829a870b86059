import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { DONE } from "../interview/actionOutcome";
import { ScreenshotPage } from "./ScreenshotPage";
import type { ScreenshotSolver } from "./useScreenshotSolver";

afterEach(cleanup);

const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

function solverWith(overrides: Partial<ScreenshotSolver> = {}): ScreenshotSolver {
  return {
    displays: [
      { id: 1, name: "", width: 1920, height: 1080, primary: false },
      { id: 2, name: "内建显示器", width: 2560, height: 1600, primary: true },
    ],
    displayId: 2,
    setDisplayId: vi.fn(),
    programmingLanguage: "Python",
    setProgrammingLanguage: vi.fn(),
    mode: "general",
    setMode: vi.fn(),
    captureMode: "full",
    setCaptureMode: vi.fn(),
    modelChoice: "auto",
    setModelChoice: vi.fn(),
    question: "",
    setQuestion: vi.fn(),
    images: [],
    selected: 0,
    setSelected: vi.fn(),
    answer: "",
    sessionId: "",
    busy: "",
    error: "",
    capture: vi.fn(async () => DONE),
    importImage: vi.fn(async () => {}),
    crop: vi.fn(),
    remove: vi.fn(),
    clear: vi.fn(),
    solve: vi.fn(async () => DONE),
    dismissError: vi.fn(),
    ...overrides,
  };
}

describe("the screenshot page", () => {
  it("names the displays, keeps a language it does not list, and disables what cannot run", () => {
    setUiLanguage("en");
    const solver = solverWith({ programmingLanguage: "Kotlin" });
    const onSolve = vi.fn();
    const { getByLabelText, getByRole, getByText } = render(<ScreenshotPage solver={solver} onSolve={onSolve} />);
    const displays = getByLabelText("Display") as HTMLSelectElement;
    expect(Array.from(displays.options, (option) => option.textContent)).toEqual([
      "Display · 1920 × 1080",
      "Built-in Display · 2560 × 1600",
    ]);
    expect(displays.value).toBe("2");
    fireEvent.change(displays, { target: { value: "1" } });
    expect(solver.setDisplayId).toHaveBeenCalledWith(1);

    const language = getByLabelText("Code language") as HTMLSelectElement;
    expect(language.options).toHaveLength(8);
    expect(language.value).toBe("Python");
    expect(solver.setProgrammingLanguage).not.toHaveBeenCalled();

    expect(getByText("0 / 5")).toBeTruthy();
    expect((getByRole("button", { name: "Delete image" }) as HTMLButtonElement).disabled).toBe(true);
    expect((getByRole("button", { name: /Solve and save/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(getByText("Show the question on your screen")).toBeTruthy();
  });

  it("shows the queue with the selected image pressed, and the busy text on the solve button", () => {
    setUiLanguage("zh");
    const images = [
      { id: "a", data: PIXEL },
      { id: "b", data: PIXEL },
    ];
    const solver = solverWith({ images, selected: 1, busy: "正在解题并保存记录…" });
    const { getByRole, getAllByRole } = render(<ScreenshotPage solver={solver} onSolve={vi.fn()} />);
    const list = getByRole("group", { name: "截图列表" });
    const pressed = Array.from(list.querySelectorAll("button"), (button) => button.getAttribute("aria-pressed"));
    expect(pressed).toEqual(["false", "true"]);
    const solve = getAllByRole("button").find((button) => button.className === "screenshot-solve") as HTMLButtonElement;
    expect(solve.disabled).toBe(true);
    expect(solve.textContent).toContain("正在解题并保存记录…");
    expect((getByRole("button", { name: /截图$/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("hands the first chosen file to the import and lets the same file be chosen again", () => {
    setUiLanguage("zh");
    const solver = solverWith();
    const { container } = render(<ScreenshotPage solver={solver} onSolve={vi.fn()} />);
    const input = container.querySelector('input[type="file"]') as HTMLInputElement;
    expect(input.accept).toBe("image/png,image/jpeg");
    const file = new File([new Uint8Array([1])], "q.png", { type: "image/png" });
    fireEvent.change(input, { target: { files: [file] } });
    expect(solver.importImage).toHaveBeenCalledWith(file);
    expect(input.value).toBe("");
  });
});
