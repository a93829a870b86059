// The settings page "budget": planned duration and solves, the estimate, the balance and
// the start button. Chooses its Chinese or English texts itself.
import { useId } from "react";
import type { InterviewBudget } from "./useInterviewBudget";
import { LOW_BALANCE_CREDITS } from "./credits";
import "../styles/account.css";

export const PLANNED_MINUTES = [30, 45, 60, 90, 120, 180] as const;
export const PLANNED_SOLVES = [0, 5, 10, 20] as const;

export interface BudgetPanelProps {
  budget: InterviewBudget;
  locale: string;
  onBuy: () => void;
  onStart?: () => void;
  active: boolean;
}

export function isChineseLocale(locale: string): boolean {
  return String(locale ?? "").startsWith("zh");
}

export function BudgetPanel({ budget, locale, onBuy, onStart, active }: BudgetPanelProps) {
  const zh = isChineseLocale(locale);
  const t = (chinese: string, english: string) => (zh ? chinese : english);
  const titleId = useId();
  const minutesId = useId();
  const solvesId = useId();
  const { estimate, rates, snapshot, reliable, lowBalance, loading, canStart } = budget;
  const balance = snapshot?.balance ?? 0;
  const credits = t("积分", "credits");

  const rateLine = rates
    ? zh
      ? `双路录音 ${rates.audio} 积分/分钟；回答 ${rates.answer} 积分/次（每 2–3 分钟一次）；复盘 ${rates.review} 积分；截图 ${rates.screenshot} 积分/次。建议额度含 25% 余量并向上取整。`
      : `Both audio lanes: ${rates.audio} credits/min; answers: ${rates.answer} each (one every 2–3 min); review: ${rates.review}; screenshots: ${rates.screenshot} each. Recommendation includes a 25% buffer, rounded up.`
    : "";

  return (
    <section className="budget-panel" aria-labelledby={titleId}>
      <h2 id={titleId} className="budget-title">
        {t("面试积分预估", "Interview credit estimate")}
      </h2>
      <p className="budget-intro">
        {t("提前备好整场面试的积分，避免中途打断。", "Prepare enough credits for the whole interview to avoid interruptions.")}
      </p>

      <div className="budget-fields">
        <label className="budget-field" htmlFor={minutesId}>
          <span>{t("预计时长", "Planned duration")}</span>
          <select
            id={minutesId}
            value={budget.minutes}
            onChange={(event) => budget.setMinutes(Number(event.target.value))}
          >
            {PLANNED_MINUTES.map((value) => (
              <option key={value} value={value}>
                {`${value} ${t("分钟", "min")}`}
              </option>
            ))}
          </select>
        </label>
        <label className="budget-field" htmlFor={solvesId}>
          <span>{t("预计截图解题次数", "Screenshot solves")}</span>
          <select
            id={solvesId}
            value={budget.screenshots}
            onChange={(event) => budget.setScreenshots(Number(event.target.value))}
          >
            {PLANNED_SOLVES.map((value) => (
              <option key={value} value={value}>
                {value}
              </option>
            ))}
          </select>
        </label>
      </div>

      {estimate && rates ? (
        <div className="budget-estimate">
          <p className="budget-range">{`${t("预计消耗", "Estimated usage")} ${estimate.low}–${estimate.high}`}</p>
          <p className="budget-recommended">
            {`${t("建议备好", "Recommended")} `}
            <strong>{estimate.recommended}</strong>
            {` ${credits}`}
          </p>
          <p className="budget-rates">{rateLine}</p>
        </div>
      ) : null}

      <div className="budget-status" role="status">
        {reliable ? (
          <>
            <p className="budget-balance">{`${t("当前余额", "Current balance")}: ${balance} ${credits}`}</p>
            {lowBalance ? (
              <p className="budget-shortfall">
                {zh
                  ? `建议至少再补充 ${Math.max(0, LOW_BALANCE_CREDITS - balance)} 积分。`
                  : `Add at least ${Math.max(0, LOW_BALANCE_CREDITS - balance)} credits to reach 200.`}
              </p>
            ) : null}
          </>
        ) : (
          <p className="budget-unreliable">
            {t(
              "暂时无法确认最新余额或费率，请刷新后再开始。",
              "Current balance or pricing is not confirmed. Refresh before starting.",
            )}
          </p>
        )}
      </div>

      <div className="budget-actions">
        <button type="button" className="budget-buy" onClick={onBuy}>
          {t("充值积分", "Top up credits")}
        </button>
        <button type="button" className="budget-refresh" disabled={loading} onClick={() => void budget.refresh()}>
          {loading ? t("正在检查…", "Checking…") : t("刷新余额", "Refresh balance")}
        </button>
        {onStart ? (
          <button
            type="button"
            className="budget-start"
            disabled={!canStart || loading || active}
            onClick={onStart}
          >
            {lowBalance ? t("仍然开始（可能中断）", "Start anyway (may run out)") : t("开始面试", "Start interview")}
          </button>
        ) : null}
      </div>

      <p className="budget-note">
        {t(
          "预估不扣费，也不锁定余额。实际用量、其他设备消费或面试超时可能增加消耗；录音中充值不会主动停止当前会话。",
          "Estimates do not charge or reserve credits. Usage, spending on other devices, or overtime can increase costs. Opening top-up does not stop your recording.",
        )}
      </p>
    </section>
  );
}
