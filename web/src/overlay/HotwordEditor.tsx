// Key terms for speech recognition: typed as a comma-separated list and committed with Enter.
import { useState, type KeyboardEvent } from "react";
import { localize } from "../i18n/uiLanguage";
import { normalizeHotwords } from "../prefs/preferences";

export const MAX_HOTWORDS = 100;
export const MAX_HOTWORD_CODE_POINTS = 50;

export interface HotwordEditorProps {
  value: readonly string[];
  onChange: (hotwords: string[]) => void;
}

/** The pieces of an input: split at commas (both widths) and line breaks, trimmed, non-empty. */
export function hotwordPieces(input: string): string[] {
  return input
    .split(/[,，\r\n]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);
}

export function HotwordEditor({ value, onChange }: HotwordEditorProps) {
  const [input, setInput] = useState("");
  const [alert, setAlert] = useState("");

  const commit = () => {
    const pieces = hotwordPieces(input);
    const tooLong = pieces.some((piece) => Array.from(piece).length > MAX_HOTWORD_CODE_POINTS);
    const distinct = new Set([...value.map((word) => word.trim()).filter(Boolean), ...pieces]);
    if (tooLong || distinct.size > MAX_HOTWORDS) {
      setAlert(localize("最多 100 个热词，每个不超过 50 个字。"));
      return;
    }
    onChange(normalizeHotwords([...value, ...pieces]));
    setInput("");
    setAlert("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    commit();
  };

  return (
    <div className="hotword-editor">
      <label htmlFor="voice-hotwords">{localize("热词")}</label>
      <input
        id="voice-hotwords"
        maxLength={5000}
        value={input}
        placeholder={localize("输入术语，多个词用逗号分隔；回车保存")}
        onChange={(event) => setInput(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {alert ? (
        <p className="hotword-alert" role="alert">
          {alert}
        </p>
      ) : null}
      {value.length > 0 ? (
        <div className="hotword-list">
          {value.map((word) => (
            <button
              key={word}
              type="button"
              aria-label={localize("删除热词 {0}", word)}
              onClick={() => onChange(value.filter((other) => other !== word))}
            >
              {word} ×
            </button>
          ))}
        </div>
      ) : null}
      <p className="hotword-note">{localize("用于下一次开始录音时的专业词识别。")}</p>
    </div>
  );
}
