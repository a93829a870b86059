// The editor of the global shortcuts: pages of actions with a read-only field each that
// records a key combination while the global shortcuts are paused, and save, cancel and
// restore-defaults. `CustomShortcuts` mounts it only while its disclosure is open.
import { useEffect, useState, type KeyboardEvent } from "react";
import { localize } from "../i18n/uiLanguage";
import {
  DEFAULT_SHORTCUTS,
  SHORTCUT_PAGES,
  acceleratorFromEvent,
  actionLabel,
  formatAccelerator,
  isMacPlatform,
  isModifierKeyCode,
  validateShortcuts,
  type ShortcutAction,
  type ShortcutBindings,
} from "./accelerators";
import type { FloatingControls } from "./useFloatingControls";

export interface ShortcutEditorProps {
  floating: Pick<FloatingControls, "bindings" | "saveBindings" | "setEditingShortcuts" | "shortcutsPaused" | "error">;
}

function pageName(index: number): string {
  switch (index) {
    case 0: return localize("通用");
    case 1: return localize("截图与处理");
    case 2: return localize("导航");
    default: return localize("窗口与显示");
  }
}

const hasModifier = (event: KeyboardEvent) => event.ctrlKey || event.metaKey || event.altKey || event.shiftKey;

export function ShortcutEditor({ floating }: ShortcutEditorProps) {
  const { bindings: saved, saveBindings, setEditingShortcuts, shortcutsPaused, error } = floating;
  const [edited, setEdited] = useState<ShortcutBindings>(() => ({ ...saved }));
  const [pageIndex, setPageIndex] = useState(0);
  const [message, setMessage] = useState("");
  const [recording, setRecording] = useState(false);
  const isMac = isMacPlatform();

  const changed = JSON.stringify(edited) !== JSON.stringify(saved);
  const problem = validateShortcuts(edited, isMac);

  // Leaving the editor always resumes the global shortcuts.
  useEffect(() => () => setEditingShortcuts(false), [setEditingShortcuts]);

  const stopRecording = () => {
    setRecording(false);
    setEditingShortcuts(false);
  };

  const startRecording = () => {
    setRecording(true);
    setEditingShortcuts(true);
    setMessage("");
  };

  const onFieldKey = (action: ShortcutAction) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Tab" && !hasModifier(event)) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape" && !hasModifier(event)) {
      setEdited((current) => ({ ...current, [action]: saved[action] }));
      return;
    }
    const accelerator = acceleratorFromEvent(event.nativeEvent, isMac);
    if (accelerator) {
      setEdited((current) => ({ ...current, [action]: accelerator }));
      setMessage("");
    } else if (!isModifierKeyCode(event.nativeEvent.code)) {
      setMessage(localize("请使用修饰键加字母、数字或方向键，也可以使用 F1–F24。"));
    }
  };

  const restoreDefaults = () => {
    setEdited({ ...DEFAULT_SHORTCUTS });
    setMessage(localize("默认组合已载入，点击保存后生效。"));
  };

  const cancel = () => {
    setEdited({ ...saved });
    setMessage("");
    stopRecording();
  };

  const save = () => {
    const answer = saveBindings(edited);
    setMessage(answer || localize("快捷键已保存"));
    if (!answer) stopRecording();
  };

  const page = SHORTCUT_PAGES[pageIndex];
  const fieldsEnabled = recording && shortcutsPaused;

  return (
    <div className="shortcut-editor">
      <p className="shortcut-editor-intro">
        {localize("点击“修改快捷键”后，在对应操作中按下新的组合键。保存后生效，Escape 取消当前录入。")}
      </p>
      <div className="shortcut-editor-pager">
        <button type="button" disabled={pageIndex === 0} onClick={() => setPageIndex((index) => Math.max(0, index - 1))}>
          {localize("上一页")}
        </button>
        <span className="shortcut-editor-page">
          {pageName(pageIndex)} {localize("第")} {pageIndex + 1} / {SHORTCUT_PAGES.length}
          {localize("页")}
        </span>
        <button
          type="button"
          disabled={pageIndex === SHORTCUT_PAGES.length - 1}
          onClick={() => setPageIndex((index) => Math.min(SHORTCUT_PAGES.length - 1, index + 1))}
        >
          {localize("下一页")}
        </button>
      </div>
      {recording ? (
        <p className="shortcut-editor-status" role="status">
          {shortcutsPaused
            ? localize("正在录入：全局快捷键暂时停用，保存或取消后恢复。")
            : localize("正在暂停全局快捷键…")}
        </p>
      ) : (
        <button type="button" className="shortcut-editor-start" onClick={startRecording}>
          {localize("修改快捷键")}
        </button>
      )}
      <div className="shortcut-editor-fields">
        {page.actions.map((action) => {
          const id = `shortcut-${action}`;
          return (
            <label key={action} className="shortcut-editor-field" htmlFor={id}>
              <span>{actionLabel(action)}</span>
              <input
                id={id}
                readOnly
                disabled={!fieldsEnabled}
                value={formatAccelerator(edited[action], isMac).join(" + ")}
                placeholder={localize("按下快捷键…")}
                onKeyDown={onFieldKey(action)}
              />
            </label>
          );
        })}
      </div>
      <div className="shortcut-editor-actions">
        <button type="button" onClick={restoreDefaults}>
          {localize("恢复默认")}
        </button>
        <button type="button" disabled={!changed && !recording} onClick={cancel}>
          {localize("取消")}
        </button>
        <button type="button" disabled={!changed || problem !== ""} onClick={save}>
          {localize("保存")}
        </button>
      </div>
      {problem ? (
        <p className="shortcut-editor-problem" role="alert">
          {problem}
        </p>
      ) : message ? (
        <p className="shortcut-editor-message" role="status">
          {message}
        </p>
      ) : null}
      {error && !recording ? (
        <p className="shortcut-editor-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function CustomShortcuts({ floating }: ShortcutEditorProps) {
  const [open, setOpen] = useState(false);
  return (
    <details className="custom-shortcuts" open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{localize("自定义快捷键")}</summary>
      {open ? <ShortcutEditor floating={floating} /> : null}
    </details>
  );
}
