// The back end's two onboarding commands.
import { localize } from "../i18n/uiLanguage";
import { invoke, isDesktopShell } from "../platform/host";
import { readOnboardingPermissions, type OnboardingPermissions, type SystemPermission } from "./permissions";

/** The permission snapshot; outside the desktop shell there is none to take. */
export async function getOnboardingPermissions(): Promise<OnboardingPermissions> {
  if (!isDesktopShell()) throw localize("请在桌面应用中完成设备授权。");
  return readOnboardingPermissions(await invoke("get_onboarding_permissions"));
}

/** Opens the system's settings page for `permission`. */
export async function requestOnboardingPermission(permission: SystemPermission): Promise<void> {
  await invoke("request_onboarding_permission", { permission });
}
