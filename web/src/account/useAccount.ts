// The signed-in account, polled at once, every 30 s, on focus and when the page becomes
// visible. Answers of superseded requests are not stored, and an account fetched with an
// older token never shows for the current one.
import { useCallback, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { usePolling, type IsCurrent } from "../polling/usePolling";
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

  const run = useCallback(
    async (isCurrent: IsCurrent): Promise<AccountSummary | undefined> => {
      if (!token) return undefined;
      try {
        const account = await fetchAccount(token);
        if (isCurrent()) {
          setStored({ token, account });
          setError("");
        }
        // A superseded answer still resolves its own caller.
        return account;
      } catch (failure) {
        if (isCurrent()) setError(errorText(failure, localize("无法更新账户信息")));
        return undefined;
      }
    },
    [token],
  );
  const refresh = usePolling(run, token ? ACCOUNT_POLL_MS : undefined, { immediate: true });

  const account = token && stored?.token === token ? stored.account : undefined;
  return { account, error, refresh };
}
