// Reports the page's clickable areas (every element with `data-mouse-interactive`) to the
// back end, which lets the mouse through everywhere else while click-through is on. Sends
// only when the list changed, at most once per frame, and an empty list when it stops.
import { useEffect } from "react";
import { isDesktopShell } from "../platform/host";
import { shellWindow, type HitRect } from "../platform/window";

/** The back end keeps at most this many rectangles and refuses longer lists. */
export const MAX_MOUSE_REGIONS = 16;

/** Scrolling areas that clip their interactive children (links in an answer, page controls). */
const CLIPPING_AREAS = ".float-answer-scroll, .float-settings-content";

const contains = (outer: HitRect, inner: HitRect) =>
  inner.x >= outer.x &&
  inner.y >= outer.y &&
  inner.x + inner.width <= outer.x + outer.width &&
  inner.y + inner.height <= outer.y + outer.height;

function clipped(rect: DOMRect, clip: DOMRect | null): HitRect | null {
  let left = rect.left;
  let top = rect.top;
  let right = rect.right;
  let bottom = rect.bottom;
  if (clip) {
    left = Math.max(left, clip.left);
    top = Math.max(top, clip.top);
    right = Math.min(right, clip.right);
    bottom = Math.min(bottom, clip.bottom);
  }
  const width = right - left;
  const height = bottom - top;
  if (!(width > 0) || !(height > 0)) return null;
  return { x: left, y: top, width, height };
}

/**
 * The rectangles to report: the toolbar first, then the others in document order; empty
 * ones, ones scrolled out of their area and ones inside an earlier rectangle are left out,
 * and the list stops at 16.
 */
export function collectMouseRegions(doc: Document = document): HitRect[] {
  const elements = Array.from(doc.querySelectorAll<HTMLElement>("[data-mouse-interactive]"));
  const first = elements.filter((element) => element.classList.contains("float-toolbar"));
  const ordered = [...first, ...elements.filter((element) => !first.includes(element))];
  const regions: HitRect[] = [];
  for (const element of ordered) {
    if (regions.length >= MAX_MOUSE_REGIONS) break;
    const area = element.parentElement?.closest(CLIPPING_AREAS);
    const rect = clipped(element.getBoundingClientRect(), area ? area.getBoundingClientRect() : null);
    if (!rect || regions.some((region) => contains(region, rect))) continue;
    regions.push(rect);
  }
  return regions;
}

export function useMouseRegions(enabled: boolean): void {
  useEffect(() => {
    if (!enabled || !isDesktopShell()) return;
    let lastSent: string | null = null;
    let frame = 0;
    let active = true;

    const send = () => {
      frame = 0;
      if (!active) return;
      const regions = collectMouseRegions();
      const text = JSON.stringify(regions);
      if (text === lastSent) return;
      lastSent = text;
      shellWindow.setMouseRegions(regions).catch(() => {
        // Forgotten, so that the next trigger sends again.
        if (lastSent === text) lastSent = null;
      });
    };
    const trigger = () => {
      if (!frame && active) frame = requestAnimationFrame(send);
    };

    send();
    const resize = new ResizeObserver(trigger);
    resize.observe(document.documentElement);
    const mutations = new MutationObserver(trigger);
    const rootElement = document.getElementById("root");
    if (rootElement) mutations.observe(rootElement, { childList: true, subtree: true, attributes: true });
    mutations.observe(document.documentElement, { attributes: true });
    window.addEventListener("resize", trigger);
    // Scrolling moves interactive elements without a mutation.
    document.addEventListener("scroll", trigger, true);

    return () => {
      active = false;
      if (frame) cancelAnimationFrame(frame);
      resize.disconnect();
      mutations.disconnect();
      window.removeEventListener("resize", trigger);
      document.removeEventListener("scroll", trigger, true);
      shellWindow.setMouseRegions([]).catch(() => {});
    };
  }, [enabled]);
}
