// The four sign-in commands of the back end, as thin wrappers, and the text a failure
// shows as. Every command gets this build's own API origin: the back end hands the desktop
// credential to no other.
import { API_ORIGIN } from "../api/client";
import { ALLOW_LOCAL_ORIGINS, SERVICE_DOMAIN } from "../build/buildConfig";
import { getUiLanguage } from "../i18n/uiLanguage";
import { invoke, isDesktopShell } from "../platform/host";
import { openUrl } from "../platform/services";
import {
  MalformedAnswer,
  SIGNED_OUT_SESSION,
  readAuthorization,
  readSession,
  verificationAddress,
  type DesktopSession,
  type DeviceAuthorization,
} from "./signInRules";

/** The origin every sign-in command receives as `apiOrigin`. */
export const AUTH_API_ORIGIN = API_ORIGIN;

const VERIFICATION_RULES = { serviceDomain: SERVICE_DOMAIN, allowLocalOrigins: ALLOW_LOCAL_ORIGINS };

/** The current session; the back end renews the access token against the service on the way. */
export async function readDesktopSession(): Promise<DesktopSession> {
  if (!isDesktopShell()) return SIGNED_OUT_SESSION;
  return readSession(await invoke("refresh_desktop_session", { apiOrigin: AUTH_API_ORIGIN }));
}

/** Asks the back end for a device code. */
export async function beginDeviceSignIn(): Promise<DeviceAuthorization> {
  // Kept in Chinese like every sign-in error: the screen translates it when it shows it.
  if (!isDesktopShell()) throw new Error("请在桌面应用内连接账号。");
  return readAuthorization(await invoke("begin_desktop_auth", { apiOrigin: AUTH_API_ORIGIN }));
}

/**
 * Opens the confirmation page of `authorization` in the system browser, in the interface
 * language; an address that is not the service's is refused and nothing is opened.
 */
export async function openVerificationPage(authorization: DeviceAuthorization): Promise<void> {
  const address = verificationAddress(authorization.verificationUri, getUiLanguage(), VERIFICATION_RULES);
  if (address === null) throw new MalformedAnswer();
  await openUrl(address);
}

/** A device code, its confirmation page opened in the browser. */
export async function startDeviceSignIn(): Promise<DeviceAuthorization> {
  const authorization = await beginDeviceSignIn();
  await openVerificationPage(authorization);
  return authorization;
}

/** Whether the code was confirmed: signed out while it waits. */
export async function pollDeviceSignIn(deviceCode: string): Promise<DesktopSession> {
  return readSession(await invoke("poll_desktop_auth", { apiOrigin: AUTH_API_ORIGIN, deviceCode }));
}

/** Signs out: the back end deletes the stored credential. */
export async function forgetDesktopSession(): Promise<void> {
  if (!isDesktopShell()) return;
  await invoke("clear_desktop_session");
}

export { errorText, keptErrorText } from "./errorText";
