// The settings page "screenshot": display, language and mode, the capture and import actions,
// the queue with the cropper of the selected image, the extra instructions and the solve
// button. Everything it changes goes through the solver.
import { useId, useRef, type ChangeEvent } from "react";
import { localize } from "../i18n/uiLanguage";
import { PermissionNotice } from "../overlay/PermissionNotice";
import { ShortcutKeys } from "../overlay/ShortcutKeys";
import type { ProgrammingLanguage } from "../prefs/catalogues";
import type { SolveMode } from "../prefs/preferences";
import { IMPORT_TYPES } from "./imageEncoding";
import { ScreenshotCropper } from "./ScreenshotCropper";
import { MAX_SCREENSHOTS } from "./screenshotRules";
import type { ScreenshotSolver } from "./useScreenshotSolver";
import "../styles/screenshot.css";

/** The languages this page offers; a stored other one stays in effect. */
export const PAGE_LANGUAGES: readonly ProgrammingLanguage[] = ["Python", "JavaScript", "TypeScript", "Java", "C++", "Go", "Rust", "SQL"];
export const MAX_QUESTION_LENGTH = 2_000;

const SOLVE_MODES: readonly { value: SolveMode; label: () => string }[] = [
  { value: "general", label: () => localize("通用") },
  { value: "leetcode", label: () => localize("力扣") },
  { value: "acm", label: () => "ACM" },
];

export interface ScreenshotPageProps {
  solver: ScreenshotSolver;
  onSolve: () => void;
}

export function ScreenshotPage({ solver, onSolve }: ScreenshotPageProps) {
  const fileInput = useRef<HTMLInputElement>(null);
  const ids = { display: useId(), language: useId(), mode: useId(), question: useId() };
  const busy = solver.busy !== "";
  const { images } = solver;
  const current = images[solver.selected];
  // A language outside this list shows the first entry without changing the preference.
  const shownLanguage = PAGE_LANGUAGES.includes(solver.programmingLanguage) ? solver.programmingLanguage : PAGE_LANGUAGES[0];

  const onFile = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Reset, so that choosing the same file again fires another change.
    event.target.value = "";
    if (file) void solver.importImage(file);
  };

  return (
    <section className="settings-page-body screenshot-page" aria-label={localize("截图解题")}>
      <div className="screenshot-options">
        <label htmlFor={ids.display}>{localize("显示屏")}</label>
        <select
          id={ids.display}
          value={solver.displayId === undefined ? "" : String(solver.displayId)}
          onChange={(event) => solver.setDisplayId(event.target.value === "" ? undefined : Number(event.target.value))}
        >
          {solver.displays.map((display) => (
            <option key={display.id} value={String(display.id)}>
              {`${display.name ? localize(display.name) : localize("显示屏")} · ${display.width} × ${display.height}`}
            </option>
          ))}
        </select>
        <label htmlFor={ids.language}>{localize("编程语言")}</label>
        <select
          id={ids.language}
          value={shownLanguage}
          onChange={(event) => solver.setProgrammingLanguage(event.target.value as ProgrammingLanguage)}
        >
          {PAGE_LANGUAGES.map((language) => (
            <option key={language} value={language}>
              {language}
            </option>
          ))}
        </select>
        <label htmlFor={ids.mode}>{localize("解题模式")}</label>
        <select id={ids.mode} value={solver.mode} onChange={(event) => solver.setMode(event.target.value as SolveMode)}>
          {SOLVE_MODES.map((mode) => (
            <option key={mode.value} value={mode.value}>
              {mode.label()}
            </option>
          ))}
        </select>
      </div>

      <div className="screenshot-actions">
        <button type="button" disabled={busy} onClick={() => void solver.capture()}>
          {localize("截图")}
          <ShortcutKeys action="capture" />
        </button>
        <button type="button" disabled={busy} onClick={() => fileInput.current?.click()}>
          {localize("导入图片")}
        </button>
        <input ref={fileInput} type="file" accept={IMPORT_TYPES.join(",")} hidden onChange={onFile} />
        <button type="button" disabled={busy || images.length === 0} onClick={() => solver.remove()}>
          {localize("删除当前图")}
        </button>
        <span className="screenshot-count">{`${images.length} / ${MAX_SCREENSHOTS}`}</span>
      </div>

      {current ? (
        <>
          <div className="screenshot-list" role="group" aria-label={localize("截图列表")}>
            {images.map((image, index) => (
              <button
                key={image.id}
                type="button"
                aria-pressed={index === solver.selected}
                onClick={() => solver.setSelected(index)}
              >
                {localize("截图 {0}", index + 1)}
              </button>
            ))}
          </div>
          <ScreenshotCropper key={current.id} data={current.data} onCrop={solver.crop} disabled={busy} />
        </>
      ) : (
        <div className="screenshot-empty">
          <strong>{localize("把题目放在屏幕上")}</strong>
          <p>{localize("截图或导入图片后预览。点击“解题”才会上传图片；记录保留识别内容与答案，不保存原图。")}</p>
        </div>
      )}

      <label htmlFor={ids.question}>{localize("补充要求")}</label>
      <textarea
        id={ids.question}
        value={solver.question}
        maxLength={MAX_QUESTION_LENGTH}
        placeholder={localize("可补充题目、约束或希望关注的部分")}
        onChange={(event) => solver.setQuestion(event.target.value)}
      />

      <button type="button" className="screenshot-solve" disabled={busy || images.length === 0} onClick={onSolve}>
        {busy ? solver.busy : localize("解题并保存")}
        <ShortcutKeys action="solve" />
      </button>

      {solver.error ? <PermissionNotice error={solver.error} /> : null}
    </section>
  );
}
