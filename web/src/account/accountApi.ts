// Account, model-option and pricing requests, and the top-up page.
import { API_ORIGIN, apiData, apiFetch, type ApiRequest } from "../api/client";
import { localizedPath } from "../i18n/languages";
import { openUrl } from "../platform/services";
import type { CreditPricing } from "./credits";

export interface AccountSummary {
  name: string;
  email: string;
  remainingCredits: number;
}

export interface ModelOption {
  value: string;
  label: string;
  credits: number;
}

export interface ModelOptions {
  voice: ModelOption[];
  screenshot: ModelOption[];
}

export const ACCOUNT_PATH = "/api/desktop/account";
export const MODEL_OPTIONS_PATH = "/api/desktop/model-options";
export const PRICING_PATH = "/api/pricing/credits";
export const TOP_UP_PATH = "/app/subscription#credit-rates";

export function fetchAccount(token: string): Promise<AccountSummary> {
  return apiData<AccountSummary>(ACCOUNT_PATH, token, { method: "POST" });
}

export function fetchModelOptions(token: string, request: ApiRequest = {}): Promise<ModelOptions> {
  return apiData<ModelOptions>(MODEL_OPTIONS_PATH, token, request);
}

export async function fetchCreditPricing(token: string): Promise<CreditPricing> {
  const response = await apiFetch(PRICING_PATH, token);
  return (await response.json()) as CreditPricing;
}

/** "openai/gpt-5.6-terra" shows as "gpt-5.6-terra". */
export function modelShortLabel(label: string): string {
  const segments = String(label ?? "").split("/").filter((segment) => segment.length > 0);
  return segments.length > 0 ? segments[segments.length - 1] : String(label ?? "");
}

export async function openTopUpPage(language: string): Promise<void> {
  try {
    await openUrl(API_ORIGIN + localizedPath(TOP_UP_PATH, language));
  } catch {
    // The browser could not be opened; there is nothing useful to show for it.
  }
}
