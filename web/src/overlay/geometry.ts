// Geometry of the floating window: where the toolbar, the one panel and the thumbnail strip
// sit inside a work area, and the window frame that holds exactly them plus a margin.
// Pure arithmetic in logical (CSS) pixels; no host, no DOM.

export interface LayoutRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface LayoutSize {
  width: number;
  height: number;
}

export type Placement = "below" | "above" | "none";

export interface FloatingLayout {
  /** The window in screen coordinates. */
  window: LayoutRect;
  /** The toolbar relative to the window. */
  bar: LayoutRect;
  /** The panel relative to the window; absent without a panel. */
  content?: LayoutRect;
  placement: Placement;
}

/** Margin between the window's parts, and between the window and the work area's edges. */
export const FLOAT_MARGIN = 12;
/** Height reserved for the thumbnail strip directly above the toolbar. */
export const QUEUE_HEIGHT = 84;
export const MIN_FLOATING_WIDTH = 320;
export const MIN_FLOATING_HEIGHT = 72;
export const DEFAULT_FLOATING_WIDTH = 352;
export const DEFAULT_FLOATING_HEIGHT = 82;
export const SIGNED_OUT_WINDOW_SIZE: LayoutSize = Object.freeze({ width: 1180, height: 760 });
/** Taken off the work area's height in the framed mode, for the window's title bar. */
export const FRAME_ALLOWANCE = 32;

export const rectRight = (rect: LayoutRect) => rect.x + rect.width;
export const rectBottom = (rect: LayoutRect) => rect.y + rect.height;

/** max(low, min(value, high)): when low exceeds high, low wins. */
export function clampValue(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

/**
 * Places the toolbar (kept inside the work area), the panel below or above it and the
 * thumbnail strip on top of it, and returns the window that holds them. Every edge of the
 * window stays inside the work area where the parts fit; where they do not (a toolbar wider
 * than the work area), the window keeps its left and top edges inside.
 */
export function arrangeFloatingWindow(
  workArea: LayoutRect,
  bar: LayoutRect,
  content?: LayoutSize | null,
  queue?: LayoutSize | null,
): FloatingLayout {
  const m = FLOAT_MARGIN;
  const queueHeight = queue ? QUEUE_HEIGHT : 0;
  const queueWidth = queue ? queue.width : 0;
  const area = workArea;

  const barX = clampValue(bar.x, area.x + m, rectRight(area) - m - Math.max(bar.width, queueWidth));
  const barY = clampValue(bar.y, area.y + m + queueHeight, rectBottom(area) - m - bar.height);
  const placedBar: LayoutRect = { x: barX, y: barY, width: bar.width, height: bar.height };

  let panel: LayoutRect | undefined;
  let placement: Placement = "none";
  if (content) {
    const roomAbove = placedBar.y - area.y - m - m - queueHeight;
    const roomBelow = rectBottom(area) - rectBottom(placedBar) - m - m;
    placement = roomBelow >= content.height || roomBelow >= roomAbove ? "below" : "above";
    const width = Math.max(1, Math.min(content.width, area.width - 2 * m));
    const height = Math.max(1, Math.min(content.height, placement === "below" ? roomBelow : roomAbove));
    const x = clampValue(placedBar.x, area.x + m, rectRight(area) - m - width);
    const y =
      placement === "below" ? rectBottom(placedBar) + m : placedBar.y - queueHeight - m - height;
    panel = { x, y, width, height };
  }

  const parts: LayoutRect[] = [placedBar];
  if (panel) parts.push(panel);
  if (queue) parts.push({ x: placedBar.x, y: placedBar.y - queueHeight, width: queue.width, height: queueHeight });

  const left = Math.min(...parts.map((part) => part.x));
  const top = Math.min(...parts.map((part) => part.y));
  const right = Math.max(...parts.map(rectRight));
  const bottom = Math.max(...parts.map(rectBottom));
  const frame: LayoutRect = {
    x: left - m,
    y: top - m,
    width: Math.max(MIN_FLOATING_WIDTH, right - (left - m) + m),
    height: Math.max(MIN_FLOATING_HEIGHT, bottom - (top - m) + m),
  };

  // The minimum size can push the frame past the right or bottom edge; the parts keep their
  // places on the screen and move further into the window. Left and top win when the work
  // area is too small for everything.
  frame.x -= Math.max(0, rectRight(frame) - rectRight(area));
  frame.y -= Math.max(0, rectBottom(frame) - rectBottom(area));
  frame.x = Math.max(frame.x, area.x);
  frame.y = Math.max(frame.y, area.y);

  const relative = (rect: LayoutRect): LayoutRect => ({
    x: rect.x - frame.x,
    y: rect.y - frame.y,
    width: rect.width,
    height: rect.height,
  });
  const layout: FloatingLayout = { window: frame, bar: relative(placedBar), placement };
  if (panel) layout.content = relative(panel);
  return layout;
}

export interface AnswerPanelState {
  answer: boolean;
  screenshotAnswer: boolean;
  hasOtherAnswer: boolean;
  question: boolean;
  recording: boolean;
  busy: boolean;
  error: boolean;
}

/** The answer panel's height for what it shows; undefined when no panel shows. */
export function answerPanelHeight(state: AnswerPanelState): number | undefined {
  if (state.answer && state.screenshotAnswer) return 680;
  if (state.answer) return 478;
  if (state.error || state.busy || state.recording || state.question || state.hasOtherAnswer) return 168;
  return undefined;
}
