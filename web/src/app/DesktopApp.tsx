// Root of the main window. For now only the sign-in "loading" overlay: a toolbar that drags
// the window and the connecting status.
import type { PointerEvent } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { isDesktopShell } from "../platform/host";
import { hostWindow } from "../platform/window";

function startToolbarDrag(event: PointerEvent<HTMLElement>): void {
  if (event.button !== 0 || !isDesktopShell()) return;
  // A drag that the host cannot start leaves the window where it is; nothing to report.
  hostWindow.startDragging().catch(() => {});
}

export function DesktopApp() {
  useUiLanguage();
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
