// Application, process and URL-opener services of the host.
import { invoke } from "./host";

/** The product version ("0.1.17"). */
export const getVersion = () => invoke<string>("plugin:app|version");
export const getAppName = () => invoke<string>("plugin:app|name");
export const getIdentifier = () => invoke<string>("plugin:app|identifier");
export const getFrameworkVersion = () => invoke<string>("plugin:app|framework_version");

/** Ends the application with the exit code; resolves only if the host refuses. */
export const exitApp = (code = 0) => invoke<null>("plugin:process|exit", { code });
/** Restarts the application (after an installed update). */
export const relaunch = () => invoke<null>("plugin:process|restart", {});

/** Opens a mailto:, tel:, http: or https: URL in the system's handler; others are refused. */
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
