// Settings fixed when the page is built (see web/vite.config.ts); the same values as the host's.
declare const __CVN_API_ORIGIN__: string;
declare const __CVN_RELAY_ORIGIN__: string;
declare const __CVN_SERVICE_DOMAIN__: string;
declare const __CVN_UPDATE_ENDPOINT__: string;
declare const __CVN_ALLOW_LOCAL_ORIGINS__: boolean;
declare const __CVN_SUPPORT_EMAIL__: string;
declare const __CVN_STUN_URLS__: string[];

/** Scheme, host and optional port of the service API, without a trailing slash. */
export const API_ORIGIN: string = __CVN_API_ORIGIN__;
/** Origin of the speech-recognition relay ("wss://..."). */
export const RELAY_ORIGIN: string = __CVN_RELAY_ORIGIN__;
/** Domain of the service; the relay host lies under it. */
export const SERVICE_DOMAIN: string = __CVN_SERVICE_DOMAIN__;
/** Update manifest URL; "{{target}}" is the platform name. */
export const UPDATE_ENDPOINT: string = __CVN_UPDATE_ENDPOINT__;
/** Test builds only: plain http and ws to the loopback stand in for https and wss. */
export const ALLOW_LOCAL_ORIGINS: boolean = __CVN_ALLOW_LOCAL_ORIGINS__;
/** The support address the support page shows. */
export const SUPPORT_EMAIL: string = __CVN_SUPPORT_EMAIL__;
/** STUN servers of the phone link; empty in test builds, so ICE gathers host candidates only. */
export const STUN_URLS: readonly string[] = __CVN_STUN_URLS__;
