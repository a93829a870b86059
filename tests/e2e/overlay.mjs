// The overlay's test host in the real application (tests/overlay_host): launching it,
// signing its page in, and reading the frame the window system gives it.
import path from 'node:path';
import assert from 'node:assert/strict';
import { APP, findWindow, launch, sh, waitFor, windowInfo } from './harness.mjs';

export const OVERLAY_HOST = process.env.CVN_E2E_OVERLAY_HOST || path.join(path.dirname(APP), 'cvn_overlay_host');

/**
 * The app's window "main" as the window system sees it. Qt replaces the native window when
 * it changes its stacking (always on top), so the X11 id is looked up again when it is gone.
 */
export function windowOf(app) {
  let id = null;
  return {
    async id() {
      id ??= await findWindow(app.child.pid);
      return id;
    },
    async info() {
      try {
        return await windowInfo(await this.id());
      } catch {
        id = await findWindow(app.child.pid);
        return windowInfo(id);
      }
    },
  };
}

/** Launches the overlay host; resolves with the app and its window once the page runs. */
export async function launchOverlay({ env = {} } = {}) {
  const app = await launch(OVERLAY_HOST, { env });
  const win = windowOf(app);
  await win.id();
  await waitFor('the page', () => app.evaluate('!!window.__overlay && window.__overlay.modeCalls.length > 0'));
  await app.evaluate('window.__overlay.settled()');
  return { app, win };
}

export async function signIn(app) {
  await app.evaluate('window.__overlay.set({ enabled: true }), true');
  await waitFor('the arranged toolbar', () =>
    app.evaluate(`document.documentElement.getAttribute('data-float-arranged') === 'true'`));
  await waitFor('the shortcuts', () =>
    app.evaluate('window.__overlay.floating().shortcutsReady || window.__overlay.floating().error !== ""'));
  await app.evaluate('window.__overlay.settled()');
}

/** The toolbar's box in the page (CSS pixels of the client area). */
export const toolbarBox = (app) => app.evaluate(`(() => {
  const r = document.querySelector('.float-toolbar').getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
})()`);

/** Waits for the window to stand still at a size of `width` × `height` (physical pixels, ±1). */
export async function frameOfSize(app, win, width, height) {
  await app.evaluate('window.__overlay.settled()');
  let last = null;
  return waitFor(`a frame of ${width} x ${height}`, async () => {
    const info = await win.info();
    const sized = Math.abs(info.width - width) <= 1 && Math.abs(info.height - height) <= 1;
    const still = last && info.x === last.x && info.y === last.y;
    last = info;
    return sized && still && info;
  }, 10000, 150);
}

/** Waits for the window to stand still at the frame the page last asked for. */
export async function settledFrame(app, win) {
  await app.evaluate('window.__overlay.settled()');
  let last = null;
  return waitFor('the window to settle', async () => {
    const info = await win.info();
    const same = last && info.x === last.x && info.y === last.y && info.width === last.width && info.height === last.height;
    last = info;
    return same && info;
  }, 10000, 150);
}

export const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual}, expected ${expected}`);


/** The top-level window under the pointer, as the X server decides it (input shapes included). */
export async function windowUnderPointer() {
  return /window:(\d+)/.exec(await sh('xdotool', 'getmouselocation'))[1];
}

/**
 * Moves the pointer to x, y on the screen and waits until the window there takes it: under
 * click-through the window receives the mouse only once the back end has seen the pointer
 * over one of the page's hit regions.
 */
export async function pointAt(x, y, { below } = {}) {
  await sh('xdotool', 'mousemove', String(Math.round(x)), String(Math.round(y)));
  const root = /Window id: (0x[0-9a-f]+)/.exec(await sh('xwininfo', '-root'))[1];
  const avoid = new Set([String(Number(root)), ...(below ? [String(below)] : [])]);
  return waitFor(`a window of the overlay at ${Math.round(x)},${Math.round(y)}`, async () => {
    const id = await windowUnderPointer();
    return !avoid.has(id) && id;
  });
}
