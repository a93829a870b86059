// The live transcript ("transcript"): start or stop listening, the two lanes' recognition
// latencies, and every segment of the recording in order.
import { localize } from "../i18n/uiLanguage";
import { SettingsAlert } from "./settingsWidgets";

export type TranscriptLane = "microphone" | "system";

export interface TranscriptPaneSegment {
  id: string;
  source: TranscriptLane;
  text: string;
}

export interface TranscriptPaneProps {
  isCapturing: boolean;
  segments: readonly TranscriptPaneSegment[];
  /** Recognition latencies of the two lanes in milliseconds, where known. */
  asrLatencyMs?: Partial<Record<TranscriptLane, number>> | null;
  error?: string;
  onStart: () => void;
  onStop: () => void;
}

function latencySuffix(latency: number | undefined): string {
  return typeof latency === "number" && Number.isFinite(latency) ? ` · ${Math.round(latency)} ms partial` : "";
}

export function TranscriptPane({ isCapturing, segments, asrLatencyMs, error, onStart, onStop }: TranscriptPaneProps) {
  return (
    <section className="settings-page-body transcript-pane">
      <header className="transcript-heading">
        <div>
          <span className="transcript-eyebrow">TRANSCRIPT</span>
          <h3>{localize("双通道转写")}</h3>
        </div>
        {isCapturing ? (
          <button type="button" className="settings-button-danger" onClick={onStop}>
            {localize("停止监听")}
          </button>
        ) : (
          <button type="button" className="settings-button-primary" onClick={onStart}>
            {localize("开始监听")}
          </button>
        )}
      </header>
      <div className="transcript-legend">
        <span className="transcript-lane-microphone">
          {localize("麦克风 · 候选人")}
          {latencySuffix(asrLatencyMs?.microphone)}
        </span>
        <span className="transcript-lane-system">
          {localize("系统音频 · 面试官")}
          {latencySuffix(asrLatencyMs?.system)}
        </span>
      </div>
      {segments.length === 0 ? (
        <div className="transcript-empty">
          <p>{localize("转写将在这里出现")}</p>
          <small className="settings-note">{localize("partial 会实时更新，committed 文本会进入会后记录。")}</small>
        </div>
      ) : (
        <ol className="transcript-segments">
          {segments.map((segment) => (
            <li key={segment.id} className={`transcript-segment transcript-${segment.source === "system" ? "system" : "microphone"}`}>
              <span className="transcript-tag">
                {segment.source === "system" ? localize("面试官 / 系统音频") : localize("候选人 / 麦克风")}
              </span>
              <p dir="auto">{segment.text}</p>
            </li>
          ))}
        </ol>
      )}
      <SettingsAlert text={error} />
    </section>
  );
}
