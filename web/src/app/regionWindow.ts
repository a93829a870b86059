// Which of the two windows this document serves. The host opens the region-selection window
// on the same page with exactly this fragment; any other fragment is the main window.
export const REGION_CAPTURE_HASH = "#capture-region";

export function isRegionCaptureWindow(hash: string): boolean {
  return hash === REGION_CAPTURE_HASH;
}
