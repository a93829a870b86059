// The low-balance notice above the answer area. Always clickable under click-through.
import type { InterviewBudget } from "./useInterviewBudget";
import { LOW_BALANCE_CREDITS } from "./credits";
import { isChineseLocale } from "./BudgetPanel";
import "../styles/account.css";

export interface BudgetNoticeProps {
  budget: InterviewBudget;
  locale: string;
  onBuy: () => void;
  onDetails: () => void;
}

export function BudgetNotice({ budget, locale, onBuy, onDetails }: BudgetNoticeProps) {
  const zh = isChineseLocale(locale);
  const t = (chinese: string, english: string) => (zh ? chinese : english);
  const critical = budget.status?.level === "critical";
  const balance = budget.snapshot?.balance ?? 0;
  const runway = budget.status?.runway ?? 0;

  let title: string;
  let line: string;
  if (budget.reliable) {
    title = critical
      ? t("积分即将用完，请立即充值", "Credits running low — top up now")
      : zh
        ? `积分低于 ${LOW_BALANCE_CREDITS}，建议充值`
        : `Fewer than ${LOW_BALANCE_CREDITS} credits — consider topping up`;
    line = zh
      ? `剩余 ${balance} 积分，按当前模型估算还能使用约 ${runway} 分钟。`
      : `${balance} credits left, approximately ${runway} min at current rates.`;
  } else {
    title = t("余额检查暂不可用", "Balance check unavailable");
    line = t("请刷新确认余额，录音仍在继续。", "Refresh to confirm your balance. Recording continues.");
  }

  return (
    <div
      className={critical ? "budget-notice is-critical" : "budget-notice"}
      role={critical ? "alert" : "status"}
      data-mouse-interactive="true"
    >
      <div className="budget-notice-text">
        <strong className="budget-notice-title">{title}</strong>
        <span className="budget-notice-line">{line}</span>
      </div>
      <div className="budget-notice-actions">
        <button type="button" className="budget-notice-buy" onClick={onBuy}>
          {t("充值", "Top up")}
        </button>
        <button type="button" className="budget-notice-details" onClick={onDetails}>
          {t("查看预估", "View estimate")}
        </button>
      </div>
    </div>
  );
}
