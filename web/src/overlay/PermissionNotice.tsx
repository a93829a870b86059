// An error notice that, when the error names a missing permission, links to the system
// settings page of that permission.
import { useState, type ReactNode } from "react";
import { localize } from "../i18n/uiLanguage";
import { errorText } from "../platform/host";
import type { SystemPermission } from "../platform/window";
import { permissionFromError, stripPermissionPrefix } from "./permissions";
import { openPermissionSettings } from "./windowMode";

export interface PermissionSettingsLinkProps {
  permission: SystemPermission;
  children?: ReactNode;
}

export function PermissionSettingsLink({ permission, children }: PermissionSettingsLinkProps) {
  const [opening, setOpening] = useState(false);
  const [failure, setFailure] = useState("");
  const open = () => {
    setFailure("");
    setOpening(true);
    openPermissionSettings(permission).then(
      () => setOpening(false),
      (error: unknown) => {
        setOpening(false);
        setFailure(localize(errorText(error)));
      },
    );
  };
  return (
    <>
      <button
        type="button"
        className="permission-settings-link"
        data-mouse-interactive="true"
        disabled={opening}
        onClick={open}
      >
        {opening ? localize("正在打开…") : (children ?? localize("打开系统设置"))} ↗
      </button>
      {failure ? (
        <p className="permission-settings-failure" role="alert">
          {failure}
        </p>
      ) : null}
    </>
  );
}

export interface PermissionNoticeProps {
  /** The error text as it came, not yet localised. */
  error: string;
  className?: string;
}

export function PermissionNotice({ error, className = "" }: PermissionNoticeProps) {
  const permission = permissionFromError(error);
  return (
    <div className={className ? `permission-notice ${className}` : "permission-notice"} role="alert">
      <span className="permission-notice-text">{localize(stripPermissionPrefix(error))}</span>
      {permission ? <PermissionSettingsLink permission={permission} /> : null}
    </div>
  );
}
