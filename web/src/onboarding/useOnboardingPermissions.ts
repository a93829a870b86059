// The permission snapshot of the onboarding screen: checked at mount, every 2.5 s and on
// window focus until everything is in place (not while a request has the settings open),
// never two checks at once. `ready` latches: once reached it is not taken back.
import { useCallback, useEffect, useRef, useState } from "react";
import { getOnboardingPermissions, requestOnboardingPermission } from "./onboardingCommands";
import { isOnboardingReady, type OnboardingPermissions, type SystemPermission } from "./permissions";

export const ONBOARDING_POLL_MS = 2_500;

export interface OnboardingPermissionsState {
  report: OnboardingPermissions | null;
  ready: boolean;
  checking: boolean;
  requesting: SystemPermission | null;
  error: string;
  check: () => Promise<void>;
  request: (permission: SystemPermission) => Promise<void>;
}

const failureText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

export function useOnboardingPermissions(): OnboardingPermissionsState {
  const [report, setReport] = useState<OnboardingPermissions | null>(null);
  const [checking, setChecking] = useState(false);
  const [requesting, setRequesting] = useState<SystemPermission | null>(null);
  const [error, setError] = useState("");
  const [ready, setReady] = useState(false);
  const inFlight = useRef<Promise<void> | null>(null);
  const requestRunning = useRef(false);
  const mounted = useRef(false);

  // Set in the effect body: strict mode runs effects, their clean-ups and the effects again.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  if (!ready && isOnboardingReady(report)) setReady(true);

  const check = useCallback((): Promise<void> => {
    if (inFlight.current) return inFlight.current;
    setChecking(true);
    const run = Promise.resolve()
      .then(getOnboardingPermissions)
      .then(
        (snapshot) => {
          if (!mounted.current) return;
          setReport(snapshot);
          setError("");
        },
        (failure: unknown) => {
          if (!mounted.current) return;
          setReport(null);
          setError(failureText(failure));
        },
      )
      .finally(() => {
        inFlight.current = null;
        if (mounted.current) setChecking(false);
      });
    inFlight.current = run;
    return run;
  }, []);

  const request = useCallback(
    async (permission: SystemPermission) => {
      if (requestRunning.current) return;
      requestRunning.current = true;
      setRequesting(permission);
      setError("");
      let failure = "";
      try {
        await requestOnboardingPermission(permission);
      } catch (reason) {
        failure = failureText(reason);
      }
      requestRunning.current = false;
      await check();
      if (!mounted.current) return;
      setRequesting(null);
      // After the check, which would clear it otherwise.
      if (failure) setError(failure);
    },
    [check],
  );

  useEffect(() => {
    if (ready) return undefined;
    void check();
    const automatic = () => {
      if (!requestRunning.current) void check();
    };
    const timer = window.setInterval(automatic, ONBOARDING_POLL_MS);
    window.addEventListener("focus", automatic);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", automatic);
    };
  }, [ready, check]);

  return { report, ready, checking, requesting, error, check, request };
}
