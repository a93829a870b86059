// Build-time settings of the page, read by the build (web/vite.config.ts, vitest.config.ts)
// from the environment that CMake sets; the page sees them through buildConfig.ts. Runs in
// Node at build time, not in the page.

/** The settings, as the build reads them. */
export interface BuildSettings {
  apiOrigin: string;
  relayOrigin: string;
  serviceDomain: string;
  updateEndpoint: string;
  /** Test builds: plain http/ws to the loopback is accepted where https/wss is required. */
  allowLocalOrigins: boolean;
  /** The address the support page shows. */
  supportEmail: string;
  /** ICE servers of the phone link ("stun:host:port"); none in test builds. */
  stunUrls: string[];
}

export const PRODUCT_BUILD_SETTINGS: BuildSettings = {
  apiOrigin: "https://apps.corvane.com",
  relayOrigin: "wss://asr-edge.corvane.com",
  serviceDomain: "corvane.com",
  updateEndpoint: "https://releases.corvane.com/desktop/latest-{{target}}.json",
  allowLocalOrigins: false,
  supportEmail: "support@corvane.com",
  stunUrls: ["stun:stun.corvane.com:3478"],
};

// CMake's spellings of a true option.
const TRUE_VALUES = new Set(["1", "on", "yes", "true", "y"]);

const stripTrailingSlashes = (origin: string) => origin.replace(/\/+$/, "");

const STUN_URL = /^stuns?:[^\s,]+$/;

/**
 * CORVANE_STUN_URLS: stun: URLs separated by commas or white space. Unset, it is the product
 * value; set but empty, there is no ICE server at all (test builds).
 */
export function readStunUrls(value: string | undefined): string[] {
  if (value === undefined) return [...PRODUCT_BUILD_SETTINGS.stunUrls];
  const urls = value.split(/[\s,]+/).filter((url) => url !== "");
  const wrong = urls.find((url) => !STUN_URL.test(url));
  if (wrong !== undefined) throw new Error(`CORVANE_STUN_URLS: "${wrong}" is not a stun: or stuns: URL`);
  return urls;
}

/** An unset or empty variable takes the product value (CORVANE_STUN_URLS: see readStunUrls). */
export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const pick = (name: string, fallback: string) => env[name]?.trim() || fallback;
  return {
    apiOrigin: stripTrailingSlashes(pick("CORVANE_API_ORIGIN", PRODUCT_BUILD_SETTINGS.apiOrigin)),
    relayOrigin: stripTrailingSlashes(pick("CORVANE_RELAY_ORIGIN", PRODUCT_BUILD_SETTINGS.relayOrigin)),
    serviceDomain: pick("CORVANE_SERVICE_DOMAIN", PRODUCT_BUILD_SETTINGS.serviceDomain),
    updateEndpoint: pick("CORVANE_UPDATE_ENDPOINT", PRODUCT_BUILD_SETTINGS.updateEndpoint),
    allowLocalOrigins: TRUE_VALUES.has(env.CORVANE_ALLOW_LOCAL_ORIGINS?.trim().toLowerCase() ?? ""),
    supportEmail: pick("CORVANE_SUPPORT_EMAIL", PRODUCT_BUILD_SETTINGS.supportEmail),
    stunUrls: readStunUrls(env.CORVANE_STUN_URLS),
  };
}

/** The compile-time constants that buildConfig.ts reads. */
export function buildDefines(settings: BuildSettings): Record<string, string> {
  return {
    __CVN_API_ORIGIN__: JSON.stringify(settings.apiOrigin),
    __CVN_RELAY_ORIGIN__: JSON.stringify(settings.relayOrigin),
    __CVN_SERVICE_DOMAIN__: JSON.stringify(settings.serviceDomain),
    __CVN_UPDATE_ENDPOINT__: JSON.stringify(settings.updateEndpoint),
    __CVN_ALLOW_LOCAL_ORIGINS__: JSON.stringify(settings.allowLocalOrigins),
    __CVN_SUPPORT_EMAIL__: JSON.stringify(settings.supportEmail),
    __CVN_STUN_URLS__: JSON.stringify(settings.stunUrls),
  };
}
