// The signed-in account, polled at once, every 30 s, on focus and when the page becomes
// visible. Answers of superseded requests are not stored.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { fetchAccount, type AccountSummary } from "./accountApi";

export const ACCOUNT_POLL_MS = 30_000;

export interface AccountState {
  account: AccountSummary | undefined;
  error: string;
  refresh: () => Promise<AccountSummary | undefined>;
}

interface StoredAccount {
  token: string;
  account: AccountSummary;
}

function errorText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message || fallback;
}

export function useAccount(token: string): AccountState {
  const [stored, setStored] = useState<StoredAccount | undefined>(undefined);
  const [error, setError] = useState("");
  const generation = useRef(0);

  const refresh = useCallback(async (): Promise<AccountSummary | undefined> => {
    if (!token) return undefined;
    const mine = ++generation.current;
    try {
      const account = await fetchAccount(token);
      if (mine === generation.current) {
        setStored({ token, account });
        setError("");
      }
      return account;
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure, localize("无法更新账户信息")));
      return undefined;
    }
  }, [token]);

  useEffect(() => {
    generation.current += 1;
    if (!token) return undefined;
    const first = window.setTimeout(() => void refresh(), 0);
    const poll = window.setInterval(() => void refresh(), ACCOUNT_POLL_MS);
    const onFocus = () => void refresh();
    const onVisibility = () => {
      if (document.visibilityState === "visible") void refresh();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(poll);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [token, refresh]);

  const account = token && stored?.token === token ? stored.account : undefined;
  return { account, error, refresh };
}
