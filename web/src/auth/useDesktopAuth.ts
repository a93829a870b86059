// The sign-in state of the page: the first read, the device-code flow, retry and sign-out,
// and the renewal timer. Every step takes or carries a generation and checks it after each
// wait and before each call, so a newer action is never followed by an older poll or
// renewal; a stale answer that signed the user in again after a sign-out is undone.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  beginDeviceSignIn,
  keptErrorText,
  forgetDesktopSession,
  openVerificationPage,
  pollDeviceSignIn,
  readDesktopSession,
} from "./desktopAuth";
import { setLongTimeout } from "./longTimeout";
import {
  MalformedAnswer,
  SIGNED_OUT_SESSION,
  pollWaitMs,
  renewalDelay,
  renewalRetryDelay,
  signInDeadline,
  type DesktopSession,
  type DeviceAuthorization,
} from "./signInRules";

export type DesktopAuthState = "loading" | "signed-in" | "signed-out" | "waiting";

export interface DesktopAuth {
  state: DesktopAuthState;
  session: DesktopSession;
  authorization: DeviceAuthorization | null;
  error: string;
  connect: () => Promise<void>;
  retry: () => Promise<void>;
  disconnect: () => Promise<void>;
  /**
   * Renews the session at once (the service refused the access token) and resolves with the
   * new access token. Fails, changing nothing, when the back end answers no signed-in session:
   * the page stays as it is (a recording keeps its transcript) until the user reconnects.
   */
  renew: () => Promise<string>;
}

export interface DesktopAuthOptions {
  enabled?: boolean;
}

type Action = "none" | "connect" | "retry" | "disconnect";

const CHECK_FAILED = "无法检查登录状态";
const RENEWAL_FAILED = "登录续期失败";
const CONNECT_FAILED = "连接账号失败";
const CODE_EXPIRED = "授权码已过期，请重新连接。";

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export function useDesktopAuth({ enabled = true }: DesktopAuthOptions = {}): DesktopAuth {
  const [state, setState] = useState<DesktopAuthState>("loading");
  const [session, setSession] = useState<DesktopSession>(SIGNED_OUT_SESSION);
  const [authorization, setAuthorization] = useState<DeviceAuthorization | null>(null);
  const [error, setError] = useState("");
  // Bumped to arm the renewal again after a failed sign-out took its generation.
  const [renewalEpoch, setRenewalEpoch] = useState(0);

  const generation = useRef(0);
  const lastAction = useRef<Action>("none");
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  /** Starts a new generation for an action; work of the older ones stops at its next check. */
  const takeGeneration = (action: Action) => {
    lastAction.current = action;
    generation.current += 1;
    return generation.current;
  };

  /**
   * Handles the answer of work that a newer action superseded. Only one thing is done with
   * it: a session that came back signed in after a sign-out means the back end stored a
   * credential again (a poll or renewal that was under way), so it is deleted again.
   */
  const dropStale = useCallback((answer: DesktopSession | undefined) => {
    if (answer?.authenticated && lastAction.current === "disconnect") {
      void forgetDesktopSession().catch(() => {});
    }
  }, []);

  /** Applies a session read from the back end; a malformed one signs out with the fallback. */
  const applyRead = useCallback((answer: DesktopSession) => {
    setSession(answer);
    setState(answer.authenticated ? "signed-in" : "signed-out");
  }, []);

  const applyReadFailure = useCallback((failure: unknown, fallback: string) => {
    if (failure instanceof MalformedAnswer) setSession(SIGNED_OUT_SESSION);
    setError(keptErrorText(failure, fallback));
    setState("signed-out");
  }, []);

  // First read: when the hook mounts enabled or becomes enabled. It belongs to whatever
  // generation is current, so any action taken meanwhile supersedes it.
  useEffect(() => {
    if (!enabled) return undefined;
    const mine = generation.current;
    let live = true;
    const current = () => live && mine === generation.current;
    readDesktopSession().then(
      (answer) => (current() ? applyRead(answer) : dropStale(answer)),
      (failure: unknown) => {
        if (current()) applyReadFailure(failure, CHECK_FAILED);
      },
    );
    return () => {
      live = false;
      // Disabled or unmounted: everything still under way is dropped.
      generation.current += 1;
    };
  }, [enabled, applyRead, applyReadFailure, dropStale]);

  // Renewal: armed while signed in with a known expiry. A failure keeps the session and
  // tries again after 30 s, doubling up to 5 min, rather than leaving a dying token.
  const expiresAt = session.accessTokenExpiresAt;
  useEffect(() => {
    if (!enabled || state !== "signed-in" || expiresAt === null) return undefined;
    const mine = generation.current;
    let live = true;
    let failures = 0;
    let cancelTimer = () => {};
    const current = () => live && mine === generation.current;
    const renew = async () => {
      if (!current()) return;
      let answer: DesktopSession;
      try {
        answer = await readDesktopSession();
      } catch (failure) {
        if (!current()) return;
        if (failure instanceof MalformedAnswer) {
          applyReadFailure(failure, RENEWAL_FAILED);
          return;
        }
        setError(keptErrorText(failure, RENEWAL_FAILED));
        failures += 1;
        cancelTimer = setLongTimeout(() => void renew(), renewalRetryDelay(failures));
        return;
      }
      if (!current()) {
        dropStale(answer);
        return;
      }
      failures = 0;
      setError("");
      applyRead(answer);
      // The same expiry changes no dependency of this effect: arm the next renewal here.
      if (answer.authenticated && answer.accessTokenExpiresAt === expiresAt) {
        cancelTimer = setLongTimeout(() => void renew(), renewalDelay(expiresAt, Date.now()));
      }
    };
    cancelTimer = setLongTimeout(() => void renew(), renewalDelay(expiresAt, Date.now()));
    return () => {
      live = false;
      cancelTimer();
    };
  }, [enabled, state, expiresAt, renewalEpoch, applyRead, applyReadFailure, dropStale]);

  const connect = useCallback(async () => {
    if (!enabledRef.current) return;
    const mine = takeGeneration("connect");
    const current = () => mine === generation.current;
    // The old code goes at once and the button stays disabled from here on.
    setError("");
    setAuthorization(null);
    setState("waiting");
    try {
      const issued = await beginDeviceSignIn();
      if (!current()) return;
      await openVerificationPage(issued);
      if (!current()) return;
      setAuthorization(issued);
      const deadline = signInDeadline(Date.now(), issued.expiresIn);
      const wait = pollWaitMs(issued.interval);
      while (Date.now() < deadline) {
        await sleep(wait);
        if (!current()) return;
        const answer = await pollDeviceSignIn(issued.deviceCode);
        if (!current()) {
          dropStale(answer);
          return;
        }
        if (answer.authenticated) {
          setSession(answer);
          setAuthorization(null);
          setState("signed-in");
          return;
        }
      }
      throw new Error(CODE_EXPIRED);
    } catch (failure) {
      if (!current()) return;
      if (failure instanceof MalformedAnswer) setSession(SIGNED_OUT_SESSION);
      setError(keptErrorText(failure, CONNECT_FAILED));
      setState("signed-out");
    }
  }, [dropStale]);

  const retry = useCallback(async () => {
    if (!enabledRef.current) return;
    const mine = takeGeneration("retry");
    setError("");
    setAuthorization(null);
    setState("loading");
    try {
      const answer = await readDesktopSession();
      if (mine === generation.current) applyRead(answer);
      else dropStale(answer);
    } catch (failure) {
      if (mine === generation.current) applyReadFailure(failure, CHECK_FAILED);
    }
  }, [applyRead, applyReadFailure, dropStale]);

  const disconnect = useCallback(async () => {
    const mine = takeGeneration("disconnect");
    try {
      await forgetDesktopSession();
    } catch (failure) {
      // The failure goes to the caller and the user stays signed in: the renewal that the
      // new generation stopped is armed again. A flow it stopped has ended.
      if (mine === generation.current) {
        lastAction.current = "none";
        setRenewalEpoch((epoch) => epoch + 1);
        setState((previous) => (previous === "waiting" ? "signed-out" : previous));
      }
      throw failure;
    }
    if (mine !== generation.current) return;
    setSession(SIGNED_OUT_SESSION);
    setAuthorization(null);
    setState("signed-out");
  }, []);

  const renew = useCallback(async (): Promise<string> => {
    const mine = generation.current;
    const answer = await readDesktopSession();
    if (mine !== generation.current) {
      dropStale(answer);
      throw new Error(RENEWAL_FAILED);
    }
    if (!answer.authenticated || !answer.accessToken) throw new Error(RENEWAL_FAILED);
    setError("");
    applyRead(answer);
    return answer.accessToken;
  }, [applyRead, dropStale]);

  return { state, session, authorization, error, connect, retry, disconnect, renew };
}
