// The answer or screenshot model picker with its refresh button and price per use.
import { localize } from "../i18n/uiLanguage";
import type { ModelOption } from "../account/accountApi";
import { FloatIcon } from "./FloatIcon";

export interface ModelListState {
  voice: ModelOption[];
  screenshot: ModelOption[];
  loading: boolean;
  refresh: () => unknown;
}

export interface ModelSelectProps {
  kind: "voice" | "screenshot";
  models: ModelListState;
  value?: string;
  onChange: (value: string) => void;
}

export function ModelSelect({ kind, models, value = "auto", onChange }: ModelSelectProps) {
  const list = kind === "voice" ? models.voice : models.screenshot;
  const kindName = kind === "voice" ? localize("面试回答") : localize("截图解题");
  const selectLabel = kind === "voice" ? localize("面试回答模型") : localize("截图解题模型");
  const current = list.find((option) => option.value === value);
  const empty = list.length === 0;
  return (
    <div className="model-select">
      <button
        type="button"
        className="compact-icon"
        aria-label={localize("刷新{0}模型", kindName)}
        title={localize("刷新{0}模型", kindName)}
        disabled={models.loading}
        onClick={() => void models.refresh()}
      >
        <FloatIcon name="refresh" size={14} />
      </button>
      <select
        aria-label={selectLabel}
        value={empty ? "auto" : value}
        title={current ? localize(current.label) : undefined}
        disabled={empty}
        onChange={(event) => onChange(event.target.value)}
      >
        {empty ? (
          <option value="auto">{models.loading ? localize("加载中…") : localize("模型列表不可用")}</option>
        ) : (
          list.map((option) => (
            <option key={option.value} value={option.value}>
              {localize(option.label)}
            </option>
          ))
        )}
      </select>
      {current && typeof current.credits === "number" && Number.isFinite(current.credits) ? (
        <small className="model-select-credits">{localize("{0} 积分/次", current.credits)}</small>
      ) : null}
    </div>
  );
}
