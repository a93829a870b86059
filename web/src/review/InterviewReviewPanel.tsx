// The AI review of one interview: loads the review state, lets the user generate a review
// with options, shows the report and saves it as Markdown. Made anew for each interview.
//
// A token renewal hands the panel a new request function; the panel keeps its state, its
// typed options and a running generation, and the next request uses the new function. A
// generation whose outcome is unknown (no reply, a reply that is not the service's answer)
// keeps its requestId: a resubmit of the same options carries it again until the service
// answers definitively, so the service can recognise the repeat and never charge twice.
import { Fragment, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { LANGUAGE_NAMES, LANGUAGES } from "../i18n/languages";
import { interviewPath } from "../interview/interviewApi";
import type { InterviewId } from "../interview/records";
import { reviewFileName, reviewMarkdown } from "./reviewMarkdown";
import {
  chooser,
  generationFailure,
  initialReviewOptions,
  INTERRUPTED_TEXT,
  readReviewState,
  readSavedReview,
  REVIEW_FIELD_LIMITS,
  type ReviewOptions,
  type ReviewState,
} from "./reviewModel";
import { ReviewReportView } from "./ReviewReportView";
import "../styles/settingsPage.css";
import "../styles/review.css";

/** Sends one API request and hands back the reply whatever its status. */
export type ReviewRequest = (path: string, init?: { method?: string; body?: string }) => Promise<Response>;

export interface InterviewReviewPanelProps {
  id: InterviewId;
  locale: string;
  request: ReviewRequest;
  /** Saves the report; resolves with the path written. */
  onExport: (content: string, filename: string) => Promise<string>;
  /** Element ids of the detail view that quotes may link to. */
  sources?: ReadonlySet<string>;
}

type TextField = "resumeContext" | "jobDescription" | "direction" | "focus";

// The fields folded under "简历、JD 与关注点".
const FOLDED_FIELDS: readonly { field: Exclude<TextField, "direction">; rows: number; label: [string, string] }[] = [
  { field: "resumeContext", rows: 4, label: ["简历背景", "Resume context"] },
  { field: "jobDescription", rows: 3, label: ["岗位描述", "Job description"] },
  { field: "focus", rows: 2, label: ["重点关注", "Review focus"] },
];

const newRequestId = () => crypto.randomUUID();

async function readText(response: Response): Promise<string | null> {
  try {
    return await response.text();
  } catch {
    return null;
  }
}

function reviewOf(body: string | null) {
  if (body === null) return null;
  try {
    const reply = JSON.parse(body) as unknown;
    return reply !== null && typeof reply === "object" ? readSavedReview((reply as { review?: unknown }).review) : null;
  } catch {
    return null;
  }
}

export function InterviewReviewPanel({ id, locale, request, onExport, sources }: InterviewReviewPanelProps) {
  const t = chooser(locale);
  const [state, setState] = useState<ReviewState | null>(null);
  const [options, setOptions] = useState<ReviewOptions>(() => initialReviewOptions(locale));
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState("");
  const [savedPath, setSavedPath] = useState("");
  const [reload, setReload] = useState(0);
  const [formOpen, setFormOpen] = useState(false);

  const requestRef = useRef(request);
  requestRef.current = request;
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const loadGeneration = useRef(0);
  const generatingRef = useRef(false);
  const pending = useRef<{ key: string; requestId: string } | null>(null);
  const mounted = useRef(true);
  const fieldIds = { language: useId(), direction: useId(), resumeContext: useId(), jobDescription: useId(), focus: useId() };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const mine = ++loadGeneration.current;
    const current = () => mounted.current && mine === loadGeneration.current;
    setState(null);
    setError("");
    void (async () => {
      let loaded: ReviewState | null = null;
      try {
        const response = await requestRef.current(interviewPath(id, "review"));
        if (response.ok) loaded = readReviewState(await response.json());
        else await response.body?.cancel().catch(() => {});
      } catch {
        loaded = null;
      }
      if (!current()) return;
      if (!loaded) {
        setError(chooser(localeRef.current)("无法加载复盘，请刷新重试。", "Unable to load review. Refresh to retry."));
        return;
      }
      setState(loaded);
      setOptions(loaded.options);
    })();
    return () => {
      loadGeneration.current += 1;
    };
  }, [id, reload, locale]);

  const edit = (field: TextField | "language", value: string) => setOptions((previous) => ({ ...previous, [field]: value }));

  async function generate(event: FormEvent) {
    event.preventDefault();
    if (generatingRef.current || !state || state.running) return;
    generatingRef.current = true;
    setGenerating(true);
    setError("");
    const key = JSON.stringify(options);
    const requestId = pending.current?.key === key ? pending.current.requestId : newRequestId();
    pending.current = { key, requestId };
    try {
      let response: Response | null = null;
      try {
        response = await requestRef.current(interviewPath(id, "review"), {
          method: "POST",
          body: JSON.stringify({ ...options, requestId }),
        });
      } catch {
        response = null;
      }
      const body = response ? await readText(response) : null;
      if (!mounted.current) return;
      const pick = chooser(localeRef.current);
      if (response?.ok) {
        const review = reviewOf(body);
        if (!review) {
          setError(pick(...INTERRUPTED_TEXT));
          return;
        }
        pending.current = null;
        setState((previous) => (previous ? { ...previous, review, running: false } : previous));
        setFormOpen(false);
        return;
      }
      const failure = generationFailure(response ? body : null, localeRef.current);
      if (failure.definitive) pending.current = null;
      setError(failure.text);
    } finally {
      generatingRef.current = false;
      if (mounted.current) setGenerating(false);
    }
  }

  async function download() {
    const review = state?.review;
    if (!review) return;
    setError("");
    try {
      const path = await onExport(reviewMarkdown(review, locale), reviewFileName(id));
      if (!mounted.current) return;
      setSavedPath(String(path));
    } catch {
      if (mounted.current) setError(t("无法保存报告，请重试。", "Unable to save the report. Please retry."));
    }
  }

  if (state && !state.supported) return null;
  const review = state?.review ?? null;
  const title = t("AI 面试复盘", "AI interview review");
  const cost = state?.costCredits ?? "—";

  return (
    <section className="review-panel" aria-label={title}>
      <header className="review-panel-header">
        <h3>{title}</h3>
        <div className="review-panel-actions">
          <button type="button" className="settings-button" disabled={generating} onClick={() => setReload((count) => count + 1)}>
            {t("刷新", "Refresh")}
          </button>
          {review ? (
            <>
              <button type="button" className="settings-button" onClick={() => void download()}>
                {t("下载报告", "Download report")}
              </button>
              <button type="button" className="settings-button" disabled={generating} onClick={() => setFormOpen((open) => !open)}>
                {t("重新生成", "Regenerate")}
              </button>
            </>
          ) : null}
        </div>
      </header>
      {!state && !error ? <p className="settings-muted">{t("正在加载…", "Loading…")}</p> : null}
      {state?.running ? (
        <p className="settings-muted" role="status">
          {t("正在生成复盘，可稍后刷新查看。", "Generating review. Refresh shortly to view the result.")}
        </p>
      ) : null}
      {state && (!review || formOpen) ? (
        <form className="review-form" onSubmit={(event) => void generate(event)}>
          <p className="settings-muted">
            {t(
              "仅评估候选人的实际作答，并引用保存的原文。AI 建议答案不参与评分。",
              "Assesses actual candidate answers with saved source evidence. AI suggestions are excluded from scoring.",
            )}
          </p>
          <label htmlFor={fieldIds.language}>{t("报告语言", "Report language")}</label>
          <select id={fieldIds.language} value={options.language} onChange={(event) => edit("language", event.target.value)}>
            {LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {LANGUAGE_NAMES[code]}
              </option>
            ))}
          </select>
          <label htmlFor={fieldIds.direction}>{t("岗位 / 技术方向", "Role / technical focus")}</label>
          <input
            id={fieldIds.direction}
            value={options.direction}
            maxLength={REVIEW_FIELD_LIMITS.direction}
            onChange={(event) => edit("direction", event.target.value)}
          />
          <details>
            <summary>{t("简历、JD 与关注点", "Resume, JD and review focus")}</summary>
            {FOLDED_FIELDS.map(({ field, rows, label }) => (
              <Fragment key={field}>
                <label htmlFor={fieldIds[field]}>{t(...label)}</label>
                <textarea
                  id={fieldIds[field]}
                  rows={rows}
                  value={options[field]}
                  maxLength={REVIEW_FIELD_LIMITS[field]}
                  onChange={(event) => edit(field, event.target.value)}
                />
              </Fragment>
            ))}
          </details>
          <button type="submit" className="settings-button is-primary review-submit" disabled={generating || state.running}>
            {generating
              ? t("正在分析原文…", "Analyzing source material…")
              : t(`生成复盘 · ${cost} 积分`, `Generate review · ${cost} credits`)}
          </button>
        </form>
      ) : null}
      {error ? (
        <p className="review-error settings-error" role="alert">
          {error}
        </p>
      ) : null}
      {savedPath ? (
        <p className="review-saved" role="status">
          {t("报告已保存：", "Report saved: ")}
          {savedPath}
        </p>
      ) : null}
      {review ? <ReviewReportView review={review} locale={locale} sources={sources} /> : null}
    </section>
  );
}
