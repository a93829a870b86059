// Account, model options and the credit estimate: the account poll, the model lists, the
// budget hook with its two views, and the top-up page. Reaches the service through the API
// client and the system browser through the platform's URL opener.
export * from "./credits";
export * from "./accountApi";
export * from "./useAccount";
export * from "./useModelOptions";
export * from "./useInterviewBudget";
export { BudgetPanel, PLANNED_MINUTES, PLANNED_SOLVES } from "./BudgetPanel";
export type { BudgetPanelProps } from "./BudgetPanel";
export { BudgetNotice } from "./BudgetNotice";
export type { BudgetNoticeProps } from "./BudgetNotice";
