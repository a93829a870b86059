// The host bridge client: the only page module that touches `window.__CVN_HOST__`.
// Owns: command calls (`invoke`), ordered message channels (`Channel`), host events
// (`listen`), the window operations of the calling window, the app/process/opener services
// and the host-side HTTP fetch. Outside the desktop shell `isDesktopShell()` is false and
// every call rejects with `NO_HOST_ERROR`.
export { Channel, NO_HOST_ERROR, errorText, invoke, isDesktopShell, listen, windowLabel } from "./host";
export type { CvnHost, HostChannelObject, UnlistenFn } from "./host";
export { hostWindow } from "./window";
export type { HostWindow, Monitor, PixelUnit, Position, Size, WindowTheme } from "./window";
export { exitApp, getAppName, getFrameworkVersion, getIdentifier, getVersion, openUrl, relaunch } from "./services";
export { FETCH_CANCELLED, hostFetch } from "./http";
export type { HostFetchInit } from "./http";
