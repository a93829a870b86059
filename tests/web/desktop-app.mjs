// The main window's page as built, signed in, with every command it calls answered: the
// window (tests/web/overlay-host.mjs), HTTP to the fake service (the build's own API origin
// sent to this run's service instead), websockets to its relay, permissions granted, one
// display, a capture, and a recording that starts and stops at once.
//   const app = await openDesktopApp(harness, service, { host, locale, beforeLoad });
//   app: the harness's page object plus fake (the window), callsOf(name), close()
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { hostHttp } from "./host-http.mjs";
import { hostWebSocket } from "./host-websocket.mjs";
import { overlayHost } from "./overlay-host.mjs";
import { flatPng } from "./png.mjs";

/** The test build's API origin (./dev and tests/web/run.sh build the page with it). */
export const BUILD_API = "http://127.0.0.1:3000";
export const GRANTED = { platform: "linux", microphone: "granted", systemAudio: "notRequired", screenRecording: "notRequired" };
export const DISPLAYS = [{ id: 7, name: "DP-1", width: 1920, height: 1080, primary: true }];
export const CAPTURED = `data:image/png;base64,${flatPng(64, 48, [10, 200, 90]).toString("base64")}`;

/** The host's HTTP service, with requests to the build's API origin sent to `service`. */
export function redirectedHttp(service) {
  const http = hostHttp([service.url]);
  return {
    ...http,
    "plugin:http|fetch": (args) => http["plugin:http|fetch"]({ ...args, url: args.url.replace(BUILD_API, service.url) }),
  };
}

/** A `refresh_desktop_session` answer for an access token the service issued. */
export const signedIn = (access) => () => ({
  authenticated: true,
  accessToken: access.accessToken,
  accessTokenExpiresAt: access.accessTokenExpiresAt,
  sessionExpiresAt: null,
});

/**
 * Opens the signed-in app (or with `hash` "#capture-region" the region window); `host` adds or
 * replaces command handlers, `window` sets up the window (overlayHost's options), `viewport`
 * and `deviceScaleFactor` the page's.
 */
export async function openDesktopApp(harness, service, { host = {}, locale, beforeLoad, window, viewport, deviceScaleFactor, hash } = {}) {
  const windowHost = overlayHost(window);
  const sockets = hostWebSocket();
  const view = await harness.openPage({
    hash,
    locale,
    beforeLoad,
    viewport,
    deviceScaleFactor,
    host: {
      ...windowHost.handlers,
      ...redirectedHttp(service),
      ...sockets.handlers,
      get_onboarding_permissions: () => GRANTED,
      refresh_desktop_session: signedIn(issueAccessToken(service)),
      set_interface_language: () => null,
      list_screenshot_displays: () => DISPLAYS,
      capture_screenshot: () => CAPTURED,
      start_capture: () => null,
      stop_capture: () => null,
      "plugin:app|version": () => "0.1.17",
      "plugin:updater|check": () => null,
      ...host,
    },
  });
  return {
    ...view,
    fake: windowHost,
    callsOf: async (name) => (await view.calls()).filter((call) => call.name === name).map((call) => call.args),
    close: async () => {
      sockets.closeAll();
      await view.close();
    },
  };
}
