import { describe, expect, it } from "vitest";
import {
  MAX_TIMER_MS,
  MalformedAnswer,
  SIGNED_OUT_SESSION,
  pollWaitMs,
  readSession,
  renewalDelay,
  renewalRetryDelay,
  signInDeadline,
  verificationAddress,
} from "./signInRules";

const PRODUCT = { serviceDomain: "corvane.com", allowLocalOrigins: false };
const TESTING = { serviceDomain: "127.0.0.1", allowLocalOrigins: true };

describe("verificationAddress", () => {
  it.each([
    ["https://apps.corvane.com/en/desktop/device?x=1#f", "zh", PRODUCT, "https://apps.corvane.com/zh/desktop/device?x=1#f"],
    ["https://apps.corvane.com/zh/device", "en", PRODUCT, "https://apps.corvane.com/en/device"],
    ["https://apps.corvane.com/device", "en", PRODUCT, "https://apps.corvane.com/en/device"],
    ["https://corvane.com/", "zh", PRODUCT, "https://corvane.com/zh/"],
    // Only /en/ with both slashes is a language segment.
    ["https://apps.corvane.com/en", "zh", PRODUCT, "https://apps.corvane.com/zh/en"],
    ["https://apps.corvane.com/english/x", "zh", PRODUCT, "https://apps.corvane.com/zh/english/x"],
    ["https://apps.corvane.com/en//x", "zh", PRODUCT, "https://apps.corvane.com/zh/x"],
    ["https://APPS.Corvane.com/zh/en/x", "zh", PRODUCT, "https://apps.corvane.com/zh/en/x"],
    ["http://127.0.0.1:3000/en/desktop/device", "zh", TESTING, "http://127.0.0.1:3000/zh/desktop/device"],
    ["http://localhost:3000/device", "en", TESTING, "http://localhost:3000/en/device"],
  ])("%s in %s", (uri, language, rules, expected) => {
    expect(verificationAddress(uri, language, rules)).toBe(expected);
  });

  it.each([
    ["relative", "/en/desktop/device", PRODUCT],
    ["no scheme", "apps.corvane.com/device", PRODUCT],
    ["plain http", "http://apps.corvane.com/device", PRODUCT],
    ["plain http to the loopback in a product build", "http://127.0.0.1:3000/device", PRODUCT],
    ["plain http to a host that is not the loopback", "http://10.0.0.1:3000/device", TESTING],
    ["another domain", "https://corvane.com.evil.example/device", PRODUCT],
    ["a look-alike suffix", "https://evilcorvane.com/device", PRODUCT],
    ["another scheme", "javascript:alert(1)", PRODUCT],
    ["a file", "file:///etc/passwd", TESTING],
    ["empty", "", PRODUCT],
  ])("refuses %s", (_name, uri, rules) => {
    expect(verificationAddress(uri, "zh", rules)).toBeNull();
  });
});

describe("delays", () => {
  const now = 1_700_000_000_000;
  it.each([
    ["expired already", now / 1000 - 60, 30_000],
    ["within five minutes", now / 1000 + 120, 30_000],
    ["in an hour", now / 1000 + 3600, 3_300_000],
  ])("renewal, token %s", (_name, expiresAt, delay) => {
    expect(renewalDelay(expiresAt, now)).toBe(delay);
  });

  it("retries failed renewals after 30 s, doubling up to 5 min", () => {
    expect([1, 2, 3, 4, 5, 6, 40].map(renewalRetryDelay)).toEqual([30_000, 60_000, 120_000, 240_000, 300_000, 300_000, 300_000]);
  });

  it.each([
    [0, 2_000],
    [1, 2_000],
    [5, 5_000],
    [2.5, 2_500],
    [1e10, 60_000],
    [Infinity, 60_000],
    [NaN, 2_000],
  ])("poll wait for interval %d is %d ms", (interval, wait) => {
    expect(pollWaitMs(interval)).toBe(wait);
    expect(wait).toBeLessThanOrEqual(MAX_TIMER_MS);
  });

  it.each([
    [600, now + 600_000],
    [0, now],
    [-1, now],
    [NaN, now],
  ])("deadline for expiresIn %d", (expiresIn, deadline) => {
    expect(signInDeadline(now, expiresIn)).toBe(deadline);
  });
});

describe("readSession", () => {
  it("reads a signed-in session; a non-finite or non-number expiry counts as missing", () => {
    expect(readSession({ authenticated: true, accessToken: "a", accessTokenExpiresAt: 100, sessionExpiresAt: 200 })).toEqual({
      authenticated: true,
      accessToken: "a",
      accessTokenExpiresAt: 100,
      sessionExpiresAt: 200,
    });
    expect(readSession({ authenticated: true, accessToken: "a", accessTokenExpiresAt: "100" }).accessTokenExpiresAt).toBeNull();
    expect(readSession({ authenticated: true, accessToken: "a", accessTokenExpiresAt: Infinity }).accessTokenExpiresAt).toBeNull();
    expect(readSession({ authenticated: false, accessToken: "left over" })).toBe(SIGNED_OUT_SESSION);
  });

  it.each([
    ["signed in without a token", { authenticated: true, accessToken: null }],
    ["signed in with an empty token", { authenticated: true, accessToken: " " }],
    ["no flag", { accessToken: "a" }],
    ["not an object", "signed in"],
    ["null", null],
  ])("refuses %s", (_name, value) => {
    expect(() => readSession(value)).toThrow(MalformedAnswer);
  });
});
