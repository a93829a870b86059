// The settings page "review": the stored interviews with search and paging beside the chosen
// interview's transcript, answers and AI review. Holds only the search field's text, the
// narrow layout's open detail pane and which first entry it selected by itself.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { apiTransport } from "../api/client";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import type { InterviewDetailView, InterviewId, SavedInterview } from "../interview/records";
import { saveTextDownload } from "../platform/downloads";
import { entryMeta, entryTime, MAX_HISTORY_SEARCH } from "./historyView";
import { InterviewReviewPanel, type ReviewRequest } from "./InterviewReviewPanel";
import "../styles/settingsPage.css";
import "../styles/review.css";

export interface ReviewPageProps {
  accessToken: string;
  sessions: SavedInterview[];
  historyPage: number;
  historyPages: number;
  historyTotal: number;
  historySearch: string;
  onHistorySearch: (text: string) => void;
  onHistoryPage: (page: number) => void;
  selectedSession: InterviewDetailView | null;
  isLoading: boolean;
  error: string;
  onSelect: (id: InterviewId) => void;
}

const sameId = (a: InterviewId | undefined, b: InterviewId | undefined) => a !== undefined && b !== undefined && String(a) === String(b);

/** The element ids the detail view gives its entries, which review quotes point at. */
export function detailSourceIds(session: InterviewDetailView): Set<string> {
  const ids = new Set<string>();
  for (const segment of session.transcript) ids.add(`transcript-${segment.id}`);
  for (const turn of session.turns) {
    ids.add(`question-${turn.id}`);
    if (turn.userAnswer) ids.add(`answer-${turn.id}`);
  }
  return ids;
}

function Detail({ session, accessToken, locale }: { session: InterviewDetailView; accessToken: string; locale: string }) {
  const request = useCallback<ReviewRequest>((path, init) => apiTransport(path, accessToken, init), [accessToken]);
  const sources = useMemo(() => detailSourceIds(session), [session]);
  return (
    <>
      <h3 className="history-detail-title">{session.title}</h3>
      <p className="settings-muted">
        {`${session.transcript.length} ${localize("段转写 ·")} ${session.turns.length} ${localize("次回答")}`}
      </p>
      <InterviewReviewPanel key={String(session.id)} id={session.id} locale={locale} request={request} onExport={saveTextDownload} sources={sources} />
      <h4 className="history-section-title">{localize("转录原文")}</h4>
      {session.transcript.length === 0 ? (
        <p className="settings-muted">{localize("本次会话没有已提交的转写。")}</p>
      ) : (
        <ol className="history-transcript">
          {session.transcript.map((segment, index) => (
            <li key={`${segment.id}-${index}`} id={`transcript-${segment.id}`} className={`history-segment history-segment-${segment.source === "system" ? "system" : "microphone"}`}>
              <span className="history-segment-source">
                {segment.source === "system" ? localize("面试官 / 系统音频") : localize("候选人 / 麦克风")}
              </span>
              <p dir="auto">{segment.text}</p>
            </li>
          ))}
        </ol>
      )}
      <h4 className="history-section-title">{localize("问题与建议回答")}</h4>
      {session.turns.length === 0 ? (
        <p className="settings-muted">{localize("本次会话还没有生成回答。")}</p>
      ) : (
        <ol className="history-turns">
          {session.turns.map((turn, index) => (
            <li key={`${turn.id}-${index}`} className="history-turn">
              <p id={`question-${turn.id}`} className="history-question">
                {turn.question}
              </p>
              {turn.userAnswer ? (
                <p id={`answer-${turn.id}`} className="history-answer">
                  <span className="history-label">{localize("候选人：")}</span>
                  {turn.userAnswer}
                </p>
              ) : null}
              <p className="history-suggestion">
                <span className="history-label">{localize("建议回答：")}</span>
                {turn.assistantAnswer}
              </p>
            </li>
          ))}
        </ol>
      )}
    </>
  );
}

export function ReviewPage({
  accessToken,
  sessions,
  historyPage,
  historyPages,
  historyTotal,
  historySearch,
  onHistorySearch,
  onHistoryPage,
  selectedSession,
  isLoading,
  error,
  onSelect,
}: ReviewPageProps) {
  const language = useUiLanguage();
  const [query, setQuery] = useState(historySearch);
  const [detailOpen, setDetailOpen] = useState(false);
  // The first entry is selected by itself once per list that arrives, so a failing detail
  // does not load again and again.
  const autoSelected = useRef<{ list: SavedInterview[]; id: string } | null>(null);

  useEffect(() => {
    const first = sessions[0];
    if (!first || selectedSession || isLoading) return;
    const key = String(first.id);
    if (autoSelected.current?.list === sessions && autoSelected.current.id === key) return;
    autoSelected.current = { list: sessions, id: key };
    onSelect(first.id);
  }, [sessions, selectedSession, isLoading, onSelect]);

  const search = (event: FormEvent) => {
    event.preventDefault();
    onHistorySearch(query);
  };
  const open = (id: InterviewId) => {
    setDetailOpen(true);
    onSelect(id);
  };

  return (
    <section className={`settings-page history-page${detailOpen ? " history-detail-open" : ""}`}>
      <header className="history-header">
        <p className="settings-eyebrow">{localize("会后复盘")}</p>
        <h2>{localize("原文与复盘")}</h2>
        <p className="settings-muted">{localize("回看每场面试的转录和建议回答")}</p>
        <p className="history-total">{`${historyTotal} ${localize("场面试")}`}</p>
      </header>
      <form className="history-search" role="search" onSubmit={search}>
        <input
          aria-label={localize("搜索面试记录")}
          value={query}
          maxLength={MAX_HISTORY_SEARCH}
          placeholder={localize("搜索标题、公司或岗位")}
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="submit" className="settings-button">
          {localize("搜索")}
        </button>
      </form>
      <nav className="history-paging" aria-label={localize("记录分页")}>
        <button type="button" className="settings-button" disabled={historyPage <= 1} onClick={() => onHistoryPage(historyPage - 1)}>
          {localize("上一页")}
        </button>
        <span className="history-page-number">{`${historyPage} / ${historyPages}`}</span>
        <button type="button" className="settings-button" disabled={historyPage >= historyPages} onClick={() => onHistoryPage(historyPage + 1)}>
          {localize("下一页")}
        </button>
      </nav>
      <div className="history-columns">
        {sessions.length === 0 ? (
          <div className="history-empty">
            <p>{localize("还没有已完成的面试")}</p>
            <p className="settings-muted">{localize("结束一次有效会话后，这里会显示转录原文和回答记录。")}</p>
          </div>
        ) : (
          <div className="history-list-pane">
            <div className="history-list-heading">
              <span>{localize("面试记录")}</span>
              <span className="settings-muted">{`${localize("最近")} ${sessions.length}${localize("场")}`}</span>
            </div>
            <ul className="history-list" aria-label={localize("面试记录列表")}>
              {sessions.map((session, index) => {
                const current = sameId(session.id, selectedSession?.id);
                return (
                  <li key={`${String(session.id)}-${index}`}>
                    <button
                      type="button"
                      className="settings-button history-entry"
                      aria-current={current ? "true" : undefined}
                      onClick={() => open(session.id)}
                    >
                      <span className="history-entry-title">{session.title}</span>
                      <span className="settings-muted">{entryTime(session.createdAt, language)}</span>
                      <span className="settings-muted">{entryMeta(session.transcriptCount, session.durationSeconds)}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </div>
        )}
        <div className="history-detail">
          <button type="button" className="settings-button history-back" onClick={() => setDetailOpen(false)}>
            {localize("← 记录")}
          </button>
          {isLoading ? (
            <p className="settings-muted">{localize("正在加载记录…")}</p>
          ) : selectedSession ? (
            <Detail session={selectedSession} accessToken={accessToken} locale={language} />
          ) : (
            <p className="settings-muted">{localize("选择一条记录查看原文与回答。")}</p>
          )}
          {error ? (
            <p className="settings-error" role="alert">
              {localize(error)}
            </p>
          ) : null}
        </div>
      </div>
    </section>
  );
}
