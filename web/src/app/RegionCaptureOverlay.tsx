import { useEffect } from "react";
import { invoke } from "../platform/host";

// The region-selection window's page: a surface over the whole window;
// Escape gives up. Selecting with two clicks comes later.
export function RegionCaptureOverlay() {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") void invoke("finish_region_capture", { selection: null }).catch(() => {});
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return <div className="region-capture-surface" />;
}
