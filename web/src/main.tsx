// Page start: one page serves the main window and the region-selection window; the URL
// fragment alone tells them apart.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { DesktopApp } from "./app/DesktopApp";
import { RegionCaptureOverlay } from "./app/RegionCaptureOverlay";
import { isRegionCaptureWindow } from "./app/regionWindow";
import "./styles/index.css";

function bootstrap(): void {
  const regionWindow = isRegionCaptureWindow(window.location.hash);
  if (regionWindow) document.documentElement.setAttribute("data-region-capture", "true");
  const container = document.getElementById("root");
  if (!container) throw new Error('missing element "root"');
  createRoot(container).render(<StrictMode>{regionWindow ? <RegionCaptureOverlay /> : <DesktopApp />}</StrictMode>);
}

bootstrap();
