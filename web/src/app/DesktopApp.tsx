// Root of the main window, for now a provisional flow: permission onboarding until every
// permission is in place, then sign-in, then a plain signed-in toolbar with the account's
// name and a sign-out button. The window keeps the size and place it was created with.
import { useRef, useState, type PointerEvent } from "react";
import { useAccount } from "../account/useAccount";
import { AccountConnectScreen } from "../auth/AccountConnectScreen";
import { errorText } from "../auth/errorText";
import { useDesktopAuth } from "../auth/useDesktopAuth";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { PermissionSetupScreen } from "../onboarding/PermissionSetupScreen";
import { useOnboardingPermissions } from "../onboarding/useOnboardingPermissions";
import { isDesktopShell } from "../platform/host";
import { exitApp } from "../platform/services";
import { hostWindow } from "../platform/window";
import { useDesktopUpdater } from "../update/useDesktopUpdater";

function startToolbarDrag(event: PointerEvent<HTMLElement>): void {
  if (event.button !== 0 || !isDesktopShell()) return;
  // A drag that the host cannot start leaves the window where it is; nothing to report.
  hostWindow.startDragging().catch(() => {});
}

function SignedIn({ token, error, onSignOut }: { token: string; error: string; onSignOut: () => void }) {
  const { account, error: accountError } = useAccount(token);
  const shown = error || accountError;
  return (
    <div className="floating-shell">
      <header className="float-toolbar" onPointerDown={startToolbarDrag}>
        <span className="float-account">{account ? account.name : localize("账户信息加载中")}</span>
        <button
          type="button"
          className="float-sign-out"
          onPointerDown={(event) => event.stopPropagation()}
          onClick={onSignOut}
        >
          {localize("退出登录")}
        </button>
      </header>
      {shown ? (
        <p className="float-error" role="alert">
          {localize(shown)}
        </p>
      ) : null}
    </div>
  );
}

export function DesktopApp() {
  useUiLanguage();
  const permissions = useOnboardingPermissions();
  const auth = useDesktopAuth({ enabled: permissions.ready });
  const update = useDesktopUpdater(permissions.ready && auth.state !== "waiting");
  const [appError, setAppError] = useState("");
  const quitting = useRef(false);

  const signedIn = auth.state === "signed-in";

  const quit = () => {
    if (quitting.current) return;
    quitting.current = true;
    exitApp(0).catch((failure: unknown) => {
      quitting.current = false;
      setAppError(localize("无法退出应用：{0}", errorText(failure, "请求失败")));
    });
  };

  const signOut = () => {
    setAppError("");
    auth.disconnect().catch((failure: unknown) => setAppError(errorText(failure, "请求失败")));
  };

  if (!permissions.ready) return <PermissionSetupScreen permissions={permissions} onQuit={quit} />;
  if (auth.state === "loading") {
    return (
      <div className="floating-shell">
        <header className="float-toolbar" onPointerDown={startToolbarDrag}>
          <span className="float-loading" role="status">
            {localize("正在连接账户…")}
          </span>
        </header>
      </div>
    );
  }
  if (!signedIn) {
    return (
      <AccountConnectScreen
        state={auth.state}
        authorization={auth.authorization}
        error={auth.error || appError}
        onConnect={() => void auth.connect()}
        onRetry={() => void auth.retry()}
        update={update}
      />
    );
  }
  return <SignedIn token={auth.session.accessToken ?? ""} error={appError} onSignOut={signOut} />;
}
