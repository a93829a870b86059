// The sign-in flow's pure rules: the records the back end answers and how they are read,
// where the confirmation page may be opened, and every delay of the flow (renewal, its
// retries, the poll wait and the code's deadline).

/** The session record of the sign-in commands; times are Unix seconds. */
export interface DesktopSession {
  authenticated: boolean;
  accessToken: string | null;
  accessTokenExpiresAt: number | null;
  sessionExpiresAt: number | null;
}

/** A device code in progress; `expiresIn` and `interval` are seconds. */
export interface DeviceAuthorization {
  deviceCode: string;
  userCode: string;
  verificationUri: string;
  expiresIn: number;
  interval: number;
}

export const SIGNED_OUT_SESSION: DesktopSession = Object.freeze({
  authenticated: false,
  accessToken: null,
  accessTokenExpiresAt: null,
  sessionExpiresAt: null,
});

/**
 * A back-end answer that is not the record it should be. It carries no text of its own, so
 * the step that met it shows its own fallback text.
 */
export class MalformedAnswer extends Error {
  constructor() {
    super("");
    this.name = "MalformedAnswer";
  }
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// A time that is not a finite number counts as missing: no timer is armed for it.
const finiteOrNull = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) ? value : null;

/** Reads a session answer; a signed-in session without an access token is malformed. */
export function readSession(value: unknown): DesktopSession {
  if (!isRecord(value) || typeof value.authenticated !== "boolean") throw new MalformedAnswer();
  if (!value.authenticated) return SIGNED_OUT_SESSION;
  if (typeof value.accessToken !== "string" || value.accessToken.trim() === "") throw new MalformedAnswer();
  return {
    authenticated: true,
    accessToken: value.accessToken,
    accessTokenExpiresAt: finiteOrNull(value.accessTokenExpiresAt),
    sessionExpiresAt: finiteOrNull(value.sessionExpiresAt),
  };
}

/** Reads a device-code answer, as received (the numbers only need to be numbers). */
export function readAuthorization(value: unknown): DeviceAuthorization {
  if (!isRecord(value)) throw new MalformedAnswer();
  const { deviceCode, userCode, verificationUri, expiresIn, interval } = value;
  if (typeof deviceCode !== "string" || typeof userCode !== "string" || typeof verificationUri !== "string") {
    throw new MalformedAnswer();
  }
  if (typeof expiresIn !== "number" || typeof interval !== "number") throw new MalformedAnswer();
  return { deviceCode, userCode, verificationUri, expiresIn, interval };
}

export interface VerificationRules {
  /** The service's registrable domain; the page lies on it or one of its subdomains. */
  serviceDomain: string;
  /** Test builds: plain http to the loopback is accepted too. */
  allowLocalOrigins: boolean;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);
const LANGUAGE_SEGMENT = /^\/(?:en|zh)\//;

/**
 * The confirmation page to open for `verificationUri` in the interface `language`, or null
 * when the address must not be opened: not absolute, not https (plain http only to the
 * loopback in test builds), or on a host outside the service's domain. The path gets the
 * language as its first segment in place of any language segment it had.
 */
export function verificationAddress(verificationUri: string, language: string, rules: VerificationRules): string | null {
  let url: URL;
  try {
    url = new URL(verificationUri);
  } catch {
    return null;
  }
  const host = url.hostname.toLowerCase();
  const local = rules.allowLocalOrigins && url.protocol === "http:" && LOOPBACK_HOSTS.has(host);
  const domain = rules.serviceDomain.toLowerCase();
  const underDomain = domain !== "" && (host === domain || host.endsWith(`.${domain}`));
  if (!local && !(url.protocol === "https:" && underDomain)) return null;
  let rest = url.pathname;
  const segment = LANGUAGE_SEGMENT.exec(rest);
  if (segment) rest = rest.slice(segment[0].length);
  if (rest.startsWith("/")) rest = rest.slice(1);
  url.pathname = `/${language}/${rest}`;
  return url.href;
}

/** The longest delay a browser timer keeps; a longer one fires at once. */
export const MAX_TIMER_MS = 2_147_483_647;

export const RENEWAL_MIN_MS = 30_000;
export const RENEWAL_LEAD_MS = 300_000;
export const RENEWAL_RETRY_MAX_MS = 300_000;

/** When to renew: five minutes before the token expires, never sooner than 30 s from now. */
export function renewalDelay(accessTokenExpiresAt: number, nowMs: number): number {
  return Math.max(RENEWAL_MIN_MS, accessTokenExpiresAt * 1000 - nowMs - RENEWAL_LEAD_MS);
}

/** Wait before the next attempt after `failures` failed renewals in a row (1 or more). */
export function renewalRetryDelay(failures: number): number {
  return Math.min(RENEWAL_RETRY_MAX_MS, RENEWAL_MIN_MS * 2 ** Math.max(0, failures - 1));
}

export const POLL_MIN_S = 2;
export const POLL_MAX_S = 60;

/** The wait before each poll: the service's interval, held within 2 to 60 seconds. */
export function pollWaitMs(interval: number): number {
  const seconds = Number.isNaN(interval) ? POLL_MIN_S : Math.min(POLL_MAX_S, Math.max(POLL_MIN_S, interval));
  return seconds * 1000;
}

/** The moment a code stops being worth polling; a code without a valid lifetime is dead now. */
export function signInDeadline(nowMs: number, expiresIn: number): number {
  return Number.isNaN(expiresIn) || expiresIn <= 0 ? nowMs : nowMs + expiresIn * 1000;
}
