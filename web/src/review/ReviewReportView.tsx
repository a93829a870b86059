// One AI review as the panel shows it. Every service text is rendered as text; a quote links
// to its source in the detail view only when that element exists there.
import type { MouseEvent } from "react";
import {
  chooser,
  dimensionLabel,
  reviewTime,
  scoreText,
  type ReviewEvidence,
  type SavedReview,
} from "./reviewModel";

export interface ReviewReportViewProps {
  review: SavedReview;
  locale: string;
  /** Element ids a quote may jump to; without it every quote links. */
  sources?: ReadonlySet<string>;
}

// The jump scrolls by id: the location hash selects the window's page and must not change,
// and an id is never turned into a selector.
function jumpToSource(event: MouseEvent<HTMLAnchorElement>, sourceId: string): void {
  event.preventDefault();
  document.getElementById(sourceId)?.scrollIntoView({ block: "center" });
}

function EvidenceList({ evidence, locale, sources }: { evidence: ReviewEvidence[]; locale: string; sources?: ReadonlySet<string> }) {
  if (evidence.length === 0) return null;
  const t = chooser(locale);
  return (
    <div className="review-evidence-list">
      {evidence.map((item, index) => (
        <blockquote key={index} className="review-evidence">
          <p className="review-quote">{item.quote}</p>
          {item.sourceId && (sources === undefined || sources.has(item.sourceId)) ? (
            <a className="review-source-link" href={`#${item.sourceId}`} onClick={(event) => jumpToSource(event, item.sourceId)}>
              {t("查看原文", "View source")}
            </a>
          ) : null}
        </blockquote>
      ))}
    </div>
  );
}

export function ReviewReportView({ review, locale, sources }: ReviewReportViewProps) {
  const t = chooser(locale);
  const { report } = review;
  return (
    <div className="review-report">
      <p className="review-overall">
        {`${t("总分", "Overall")} ${scoreText(report.overall)}${report.overall === null ? "" : "/100"}`}
      </p>
      {report.summary ? <p className="review-summary">{report.summary}</p> : null}
      {report.limitations.length > 0 ? (
        <div className="review-block">
          <h4>{t("评估限制", "Limitations")}</h4>
          <ul>
            {report.limitations.map((entry, index) => (
              <li key={index}>{entry}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {report.dimensions.map((dimension) => (
        <div key={dimension.key} className="review-block review-dimension">
          <h4>{`${dimensionLabel(dimension.key, locale)} · ${scoreText(dimension.score)}`}</h4>
          {dimension.reason ? <p>{dimension.reason}</p> : null}
          <EvidenceList evidence={dimension.evidence} locale={locale} sources={sources} />
        </div>
      ))}
      <div className="review-block">
        <h4>{t("优势", "Strengths")}</h4>
        <ul>
          {report.strengths.map((entry, index) => (
            <li key={index}>{entry}</li>
          ))}
        </ul>
      </div>
      <div className="review-block">
        <h4>{t("优先改进", "Priority improvements")}</h4>
        <ol>
          {report.improvements.map((entry, index) => (
            <li key={index}>{entry}</li>
          ))}
        </ol>
      </div>
      <div className="review-block">
        <h4>{t("逐题复盘", "Question-by-question review")}</h4>
        {report.questions.map((question, index) => (
          <div key={index} className="review-question">
            <h5>{`${index + 1}. ${question.question} · ${scoreText(question.score)}`}</h5>
            <p>
              {t("实际作答：", "Actual answer: ")}
              {question.candidateAnswer || t("未记录", "Not recorded")}
            </p>
            {question.assessment ? <p>{question.assessment}</p> : null}
            <EvidenceList evidence={question.evidence} locale={locale} sources={sources} />
            <p>
              {t("下一步：", "Next step: ")}
              {question.nextStep}
            </p>
          </div>
        ))}
      </div>
      <p className="review-created">{`${t("生成于", "Generated")} ${reviewTime(review.createdAt, locale)}`}</p>
    </div>
  );
}
