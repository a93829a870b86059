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
 * The marked elements of a scrolling area that are at least partly in view. Elements follow
 * one another downwards in document order, so a binary search finds the first one in view:
 * elements far out of view are never measured (a long answer holds many links).
 */
function inView(elements: HTMLElement[], clip: DOMRect): HTMLElement[] {
  let low = 0;
  let high = elements.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (elements[middle].getBoundingClientRect().bottom <= clip.top) low = middle + 1;
    else high = middle;
  }
  const shown: HTMLElement[] = [];
  for (let index = low; index < elements.length; index += 1) {
    if (elements[index].getBoundingClientRect().top >= clip.bottom) break;
    shown.push(elements[index]);
  }
  return shown;
}

/**
 * The rectangles to report: the toolbar first, then the others in document order; empty
 * ones, ones scrolled out of their area and ones inside an earlier rectangle are left out,
 * and the list stops at 16.
 */
export function collectMouseRegions(doc: Document = document): HitRect[] {
  const elements = Array.from(doc.querySelectorAll<HTMLElement>("[data-mouse-interactive]"));
  const areas = new Map<Element, HTMLElement[]>();
  const candidates: HTMLElement[] = [];
  for (const element of elements) {
    const area = element.parentElement?.closest(CLIPPING_AREAS);
    if (!area) {
      candidates.push(element);
      continue;
    }
    let members = areas.get(area);
    if (!members) {
      members = [];
      areas.set(area, members);
      // The area's elements take the place of its first one.
      candidates.push(area as HTMLElement);
    }
    members.push(element);
  }
  const expanded = candidates.flatMap((candidate) => {
    const members = areas.get(candidate);
    if (!members) return [{ element: candidate, clip: null as DOMRect | null }];
    const clip = candidate.getBoundingClientRect();
    return inView(members, clip).map((element) => ({ element, clip }));
  });
  const first = expanded.filter(({ element }) => element.classList.contains("float-toolbar"));
  const ordered = [...first, ...expanded.filter((entry) => !first.includes(entry))];
  const regions: HitRect[] = [];
  for (const { element, clip } of ordered) {
    if (regions.length >= MAX_MOUSE_REGIONS) break;
    const rect = clipped(element.getBoundingClientRect(), clip);
    if (!rect || regions.some((region) => contains(region, rect))) continue;
    regions.push(rect);
  }
  return regions;
}

/**
 * Changes inside the page (a streaming answer, scrolling) are looked at no more often than
 * this; a new arrangement of the window or a resize at the next frame.
 */
export const CONTENT_CHECK_INTERVAL_MS = 100;

export function useMouseRegions(enabled: boolean): void {
  useEffect(() => {
    if (!enabled || !isDesktopShell()) return;
    let lastSent: string | null = null;
    let frame = 0;
    let timer = 0;
    let checkedAt = -Infinity;
    let active = true;

    const send = () => {
      frame = 0;
      if (!active) return;
      checkedAt = performance.now();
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
    const contentTrigger = () => {
      if (frame || timer || !active) return;
      const wait = checkedAt + CONTENT_CHECK_INTERVAL_MS - performance.now();
      if (wait <= 0) return trigger();
      timer = window.setTimeout(() => {
        timer = 0;
        trigger();
      }, wait);
    };

    send();
    const resize = new ResizeObserver(trigger);
    resize.observe(document.documentElement);
    const arrangement = new MutationObserver(trigger);
    arrangement.observe(document.documentElement, { attributes: true });
    const content = new MutationObserver(contentTrigger);
    const rootElement = document.getElementById("root");
    if (rootElement) content.observe(rootElement, { childList: true, subtree: true, attributes: true });
    window.addEventListener("resize", trigger);
    // Scrolling moves interactive elements without a mutation.
    document.addEventListener("scroll", contentTrigger, true);

    return () => {
      active = false;
      if (frame) cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
      resize.disconnect();
      arrangement.disconnect();
      content.disconnect();
      window.removeEventListener("resize", trigger);
      document.removeEventListener("scroll", contentTrigger, true);
      shellWindow.setMouseRegions([]).catch(() => {});
    };
  }, [enabled]);
}
