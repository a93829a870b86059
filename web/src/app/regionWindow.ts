// Which of the two windows this document serves, and the region window's own rules. The host
// opens the region-selection window on the same page with exactly this fragment; any other
// fragment is the main window.
import { invoke } from "../platform/host";

export const REGION_CAPTURE_HASH = "#capture-region";

export function isRegionCaptureWindow(hash: string): boolean {
  return hash === REGION_CAPTURE_HASH;
}

/** A rectangle in CSS pixels of the region window's viewport. */
export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Corner {
  x: number;
  y: number;
}

/** Sides shorter than this are no selection. */
export const MIN_REGION_SIDE = 2;

/** A pointer position kept inside the viewport. */
export function clampCorner(corner: Corner, width: number, height: number): Corner {
  return {
    x: Math.min(Math.max(0, corner.x), Math.max(0, width)),
    y: Math.min(Math.max(0, corner.y), Math.max(0, height)),
  };
}

export function regionBetween(a: Corner, b: Corner): Region {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function isRegionLargeEnough(region: Region): boolean {
  return region.width >= MIN_REGION_SIDE && region.height >= MIN_REGION_SIDE;
}

/** Hands the selection (null: the user gave up) to the waiting capture. */
export async function finishRegionCapture(selection: Region | null): Promise<void> {
  await invoke("finish_region_capture", { selection });
}
