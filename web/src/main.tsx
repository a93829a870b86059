// Page start: one page serves the main window and the region-selection window; the URL
// fragment alone tells them apart. The region window runs only its own small part of the
// script, at once: it opens for one selection while the user waits. The main window's part
// comes as a second script (./app/mainWindow, which also carries the stylesheet order).
import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { RegionCaptureOverlay } from "./app/RegionCaptureOverlay";
import { isRegionCaptureWindow } from "./app/regionWindow";

async function bootstrap(): Promise<void> {
  const regionWindow = isRegionCaptureWindow(window.location.hash);
  if (regionWindow) document.documentElement.setAttribute("data-region-capture", "true");
  const container = document.getElementById("root");
  if (!container) throw new Error('missing element "root"');
  // The built page links the one stylesheet in its head; the dev server serves each sheet with
  // the script that imports it.
  if (regionWindow && import.meta.env.DEV) await import("./styles/index.css");
  const Root: ComponentType = regionWindow ? RegionCaptureOverlay : (await import("./app/mainWindow")).DesktopApp;
  createRoot(container).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}

void bootstrap();
