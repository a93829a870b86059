// The account poll, the budget hook and both views against the fake service on loopback
// (the page outside the desktop shell falls back to the browser's fetch).
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
// @ts-expect-error The fake service is plain Node JavaScript without type declarations.
import { startFakeService } from "../../../tools/fake-service/server.mjs";
import { API_ORIGIN } from "../api/client";
import { installFakeHost } from "../platform/fakeHost";
import { BudgetNotice } from "./BudgetNotice";
import { BudgetPanel } from "./BudgetPanel";
import { openTopUpPage } from "./accountApi";
import { useAccount } from "./useAccount";
import { useBudgetLoader, useInterviewBudget } from "./useInterviewBudget";

interface FakeService {
  url: string;
  setRoute(method: string, path: string, answer: object): void;
  log(): Array<{ method: string; path: string; headers: Record<string, string> }>;
  state: { account: { remainingCredits: number } };
  reset(): void;
  close(): Promise<void>;
}

let service: FakeService;
beforeAll(async () => {
  service = await startFakeService({ port: 0 });
});
afterAll(async () => {
  await service?.close();
});
afterEach(() => {
  cleanup();
  service.reset();
});

const realFetch = globalThis.fetch.bind(globalThis);

// The page's API origin is the build's; requests go to this run's fake service instead.
function redirectApiToService() {
  vi.stubGlobal("fetch", (input: string, init?: RequestInit) => realFetch(input.replace(API_ORIGIN, service.url), init));
}

function BudgetScreen({ token, active }: { token: string; active: boolean }) {
  const { account, refresh } = useAccount(token);
  const load = useBudgetLoader(token, refresh);
  const budget = useInterviewBudget({ identity: token, active, load, observedBalance: account?.remainingCredits });
  return (
    <>
      <BudgetPanel budget={budget} locale="en" onBuy={() => {}} onStart={() => {}} active={active} />
      {budget.warning ? <BudgetNotice budget={budget} locale="en" onBuy={() => {}} onDetails={() => {}} /> : null}
    </>
  );
}

describe("budget against the service", () => {
  it("shows the balance and estimate, then warns when the balance drops", async () => {
    redirectApiToService();
    render(<BudgetScreen token="tok" active={false} />);
    await waitFor(() => expect(screen.getByText("Current balance: 1000 credits")).toBeTruthy());
    // Pricing of the fake service: audio 2, "auto" answers 5, review 30.
    expect(screen.getByText("Estimated usage 250–300")).toBeTruthy();
    expect(screen.queryByText("Balance check unavailable")).toBeNull();

    const account = service.log().find((entry) => entry.path === "/api/desktop/account");
    expect(account?.method).toBe("POST");
    expect(account?.headers.authorization).toBe("Bearer tok");

    service.state.account.remainingCredits = 60;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(screen.getByText("Credits running low — top up now")).toBeTruthy());
    expect(screen.getByRole("alert").textContent).toContain("60 credits left, approximately 6 min");
    expect(screen.getByText("Start anyway (may run out)")).toBeTruthy();
  });

  it("reads as unreliable while recording when pricing fails", async () => {
    redirectApiToService();
    service.setRoute("GET", "/api/pricing/credits", { status: 503 });
    render(<BudgetScreen token="tok" active />);
    await waitFor(() => expect(screen.getByText("Balance check unavailable")).toBeTruthy());
    expect(screen.getByText("Current balance or pricing is not confirmed. Refresh before starting.")).toBeTruthy();
  });
});

describe("openTopUpPage", () => {
  it("opens the language's subscription page through the host", async () => {
    const fake = installFakeHost({ handlers: { "plugin:opener|open_url": () => null } });
    await openTopUpPage("en");
    expect(fake.callsOf("plugin:opener|open_url").map((call) => call.args)).toEqual([
      { url: `${API_ORIGIN}/en/app/subscription#credit-rates` },
    ]);
    fake.handle("plugin:opener|open_url", () => {
      throw "refused";
    });
    await expect(openTopUpPage("zh")).resolves.toBeUndefined();
    fake.uninstall();
  });
});

