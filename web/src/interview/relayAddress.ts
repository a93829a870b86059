// Which speech-recognition relay addresses the page may open, and the address of one
// recording: the relay URL from the token reply with the token, language, channel and key-term
// parameters. Pure; the build's settings are the defaults.
import { ALLOW_LOCAL_ORIGINS, SERVICE_DOMAIN } from "../build/buildConfig";
import { LANGUAGES } from "../i18n/languages";
import { localize } from "../i18n/uiLanguage";
import { normalizeHotwords } from "../prefs/preferences";
import type { TranscriptionToken } from "./records";

export interface RelayAddressRule {
  /** The service's registrable domain; the relay lies on it or under it. */
  serviceDomain: string;
  /** Test builds: `ws:` and `wss:` on a loopback host pass too. */
  allowLocal: boolean;
}

export const BUILD_RELAY_RULE: RelayAddressRule = { serviceDomain: SERVICE_DOMAIN, allowLocal: ALLOW_LOCAL_ORIGINS };

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

/** The relay host rule: `wss:` on the service domain or a subdomain of it. */
export function relayAddressAllowed(address: string, rule: RelayAddressRule = BUILD_RELAY_RULE): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  const host = url.hostname.toLowerCase();
  if (rule.allowLocal && (url.protocol === "ws:" || url.protocol === "wss:") && LOOPBACK_HOSTS.has(host)) return true;
  const domain = rule.serviceDomain.trim().toLowerCase();
  if (url.protocol !== "wss:" || !domain) return false;
  return host === domain || host.endsWith(`.${domain}`);
}

/** The address to open for one connection; fails on an address outside the rule. */
export function buildRelayUrl(
  session: Pick<TranscriptionToken, "websocketUrl" | "sessionToken">,
  hotwords: readonly string[] = [],
  recognitionLanguage = "auto",
  rule: RelayAddressRule = BUILD_RELAY_RULE,
): string {
  if (!relayAddressAllowed(session.websocketUrl, rule)) throw new Error(localize("实时服务地址未通过安全校验"));
  const url = new URL(session.websocketUrl);
  const query = url.searchParams;
  query.set("token", session.sessionToken);
  if (recognitionLanguage !== "auto" && !(LANGUAGES as readonly string[]).includes(recognitionLanguage)) {
    throw new Error(localize("不支持的识别语言"));
  }
  query.set("language", recognitionLanguage);
  query.set("multichannel", "true");
  query.set("channels", "2");
  for (const word of normalizeHotwords(hotwords)) query.append("keyterm", word);
  return url.toString();
}
