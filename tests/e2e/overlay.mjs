// The overlay's test host in the real application (tests/overlay_host): launching it,
// signing its page in, and reading the frame the window system gives it.
import path from 'node:path';
import assert from 'node:assert/strict';
import { APP, findWindow, launch, waitFor, windowInfo } from './harness.mjs';

export const OVERLAY_HOST = process.env.CVN_E2E_OVERLAY_HOST || path.join(path.dirname(APP), 'cvn_overlay_host');

/** Launches the overlay host and signs the test page in; resolves with the app and its window. */
export async function launchOverlay({ env = {} } = {}) {
  const app = await launch(OVERLAY_HOST, { env });
  const wid = await findWindow(app.child.pid);
  await waitFor('the page', () => app.evaluate('!!window.__overlay && window.__overlay.modeCalls.length > 0'));
  await app.evaluate('window.__overlay.settled()');
  return { app, wid };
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
export async function frameOfSize(app, wid, width, height) {
  await app.evaluate('window.__overlay.settled()');
  let last = null;
  return waitFor(`a frame of ${width} x ${height}`, async () => {
    const info = await windowInfo(wid);
    const sized = Math.abs(info.width - width) <= 1 && Math.abs(info.height - height) <= 1;
    const still = last && info.x === last.x && info.y === last.y;
    last = info;
    return sized && still && info;
  }, 10000, 150);
}

/** Waits for the window to stand still at the frame the page last asked for. */
export async function settledFrame(app, wid) {
  await app.evaluate('window.__overlay.settled()');
  let last = null;
  return waitFor('the window to settle', async () => {
    const info = await windowInfo(wid);
    const same = last && info.x === last.x && info.y === last.y && info.width === last.width && info.height === last.height;
    last = info;
    return same && info;
  }, 10000, 150);
}

export const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual}, expected ${expected}`);

