// Region screenshots in the real application on two monitors (Xorg with the
// dummy driver, openbox, no compositing manager): the selection window over
// the second monitor, the hand-over from its page, Escape, a selection from
// the wrong window, a second request while one waits, the selection at
// scale 1.5, and quitting while a selection waits.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import CDP from 'chrome-remote-interface';
import { APP, attach, launch, netWmState, sh, waitFor, windowInfo } from './harness.mjs';

const OVERLAY_TITLE = '选择截图区域';

async function twoMonitors() {
  await sh('xrandr', '--newmode', 'm800', '40.00', '800', '840', '968', '1056', '600', '601', '605', '628', '+hsync', '+vsync');
  await sh('xrandr', '--newmode', 'm1024', '65.00', '1024', '1048', '1184', '1344', '768', '771', '777', '806', '-hsync', '-vsync');
  await sh('xrandr', '--addmode', 'DUMMY0', 'm800');
  await sh('xrandr', '--addmode', 'DUMMY1', 'm1024');
  await sh('xrandr', '--fb', '1824x768', '--output', 'DUMMY0', '--mode', 'm800', '--pos', '0x0',
    '--output', 'DUMMY1', '--mode', 'm1024', '--pos', '800x0', '--primary');
}

// The mapped selection window, once it covers the given rectangle. Searched
// anew each time: Qt replaces a window's X window when its web view first
// renders, so an id found early may be gone.
async function overlayOver(app, want) {
  return waitFor(`the selection window at ${JSON.stringify(want)}`, async () => {
    const ids = (await sh('xdotool', 'search', '--all', '--pid', String(app.child.pid), '--name', OVERLAY_TITLE).catch(() => ''))
      .split('\n').filter(Boolean);
    for (const id of ids) {
      const g = await windowInfo(id).catch(() => null);
      if (g?.mapped && g.x === want.x && g.y === want.y && g.width === want.width && g.height === want.height) return id;
    }
    return null;
  });
}
async function overlayUnmapped(app) {
  await waitFor('the selection window gone', async () => {
    const ids = (await sh('xdotool', 'search', '--all', '--onlyvisible', '--pid', String(app.child.pid), '--name', OVERLAY_TITLE)
      .catch(() => '')).split('\n').filter(Boolean);
    return ids.length === 0;
  });
}
const SECOND = { x: 800, y: 0, width: 1024, height: 768 };

// Width and height of the PNG behind a data URL.
function pngSize(url) {
  assert.match(url, /^data:image\/png;base64,/);
  const bytes = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// Starts a region capture from the main page without waiting for it.
// Its outcome is read without waiting for it (null while it runs).
function startRegionCapture(app, displayId) {
  return app.evaluate(`(() => {
    window.__regionResult = null;
    window.__CVN_HOST__.invoke('capture_screenshot', { displayId: ${displayId}, region: true })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
      .then((result) => { window.__regionResult = result; });
    return true;
  })()`);
}
const regionResult = (app) => app.evaluate('window.__regionResult');

// The selection window's page goes with its window, often before a call made
// from it returns: calls from it are sent without waiting for their answer.
async function sendFromOverlay(overlay, expression) {
  await overlay.client.Runtime.evaluate({ expression: `${expression}; true` }).catch(() => {});
}
const finishFromOverlay = (overlay, selection) =>
  sendFromOverlay(overlay, `window.__CVN_HOST__.invoke('finish_region_capture', { selection: ${selection} })`);

// No page of a selection window left (the next test attaches to a new one).
async function overlaysGone(app) {
  await waitFor('no selection page', async () =>
    !(await CDP.List({ host: '127.0.0.1', port: app.port })).some((t) => t.url.endsWith('#capture-region')));
}

async function secondDisplay(app) {
  const listed = await app.invoke('list_screenshot_displays');
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const second = listed.value.find((d) => d.name === 'DUMMY1');
  assert.ok(second, JSON.stringify(listed.value));
  return { listed: listed.value, second };
}

describe('region capture on two monitors', () => {
  let app;
  before(async () => {
    await twoMonitors();
    app = await launch(APP);
  });
  afterEach(async () => { await overlaysGone(app); });
  after(async () => { await app?.close(); });

  test('the list names both monitors, the primary one second on the desktop', async () => {
    const { listed, second } = await secondDisplay(app);
    assert.equal(listed.length, 2);
    assert.deepEqual(Object.keys(second), ['id', 'name', 'width', 'height', 'primary']);
    assert.deepEqual({ ...second, id: 0 }, { id: 0, name: 'DUMMY1', width: 1024, height: 768, primary: true });
    const first = listed.find((d) => d.name === 'DUMMY0');
    assert.deepEqual({ width: first.width, height: first.height, primary: first.primary }, { width: 800, height: 600, primary: false });
  });

  test('the window covers the second monitor; its page hands the selection over', async () => {
    const { second } = await secondDisplay(app);
    await startRegionCapture(app, second.id);
    const wid = await overlayOver(app, SECOND);
    const states = await netWmState(wid);
    for (const s of ['_NET_WM_STATE_FULLSCREEN', '_NET_WM_STATE_SKIP_TASKBAR', '_NET_WM_STATE_ABOVE'])
      assert.ok(states.includes(s), `${s} in ${states}`);

    // Only the selection window may finish; a second request waits its turn.
    assert.deepEqual(await app.invoke('finish_region_capture', '{ selection: [0, 0, 10, 10] }'),
      { ok: false, error: 'invalid selection window', type: 'string' });
    assert.deepEqual(await app.invoke('capture_screenshot', `{ displayId: ${second.id}, region: true }`),
      { ok: false, error: '正在选择截图区域。', type: 'string' });

    const overlay = await attach(app, '#capture-region');
    await finishFromOverlay(overlay, '{ x: 10, y: 20, width: 300, height: 200 }');
    const result = await waitFor('the capture', () => regionResult(app));
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.deepEqual(pngSize(result.value), { width: 300, height: 200 });
    await overlayUnmapped(app);
    await overlay.client.close().catch(() => {});
  });

  test('Escape in the selection window answers null', async () => {
    const { second } = await secondDisplay(app);
    await startRegionCapture(app, second.id);
    await overlayOver(app, SECOND);
    const overlay = await attach(app, '#capture-region');
    // The page listens for keys once it has rendered, which may be after the
    // document is complete: Escape again until the capture ends. The window,
    // and with it this page, may be gone before a key's call returns.
    const result = await waitFor('the capture', async () => {
      await overlay.client.Input.dispatchKeyEvent({ type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 })
        .catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 200));
      return regionResult(app);
    });
    assert.deepEqual(result, { ok: true, value: null });
    await overlayUnmapped(app);
    await overlay.client.close().catch(() => {});
  });

  test('an unplugged display answers its text', async () => {
    const { second } = await secondDisplay(app);
    await sh('xrandr', '--output', 'DUMMY1', '--off');
    try {
      assert.deepEqual(await app.invoke('capture_screenshot', `{ displayId: ${second.id} }`),
        { ok: false, error: '显示屏已断开，请重新选择。', type: 'string' });
    } finally {
      await sh('xrandr', '--output', 'DUMMY1', '--mode', 'm1024', '--pos', '800x0', '--primary');
    }
    const again = await secondDisplay(app);
    assert.equal(again.second.id, second.id, 'the same id once plugged in again');
  });
});

describe('region capture at scale 1.5', () => {
  let app;
  before(async () => { app = await launch(APP, { env: { QT_SCALE_FACTOR: '1.5' } }); });
  afterEach(async () => { if (!app.gone) await overlaysGone(app); });
  after(async () => { await app?.close(); });

  test('CSS pixels of the selection become physical pixels', async () => {
    const { second } = await secondDisplay(app);
    await startRegionCapture(app, second.id);
    await overlayOver(app, SECOND);
    const overlay = await attach(app, '#capture-region');
    assert.equal(await overlay.evaluate('window.innerWidth'), Math.round(1024 / 1.5));
    await finishFromOverlay(overlay, '{ x: 10, y: 20, width: 300, height: 200 }');
    const result = await waitFor('the capture', () => regionResult(app));
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.deepEqual(pngSize(result.value), { width: 450, height: 300 });
    await overlay.client.close().catch(() => {});
  });

  test('quitting while a selection waits exits with 0', async () => {
    const { second } = await secondDisplay(app);
    await startRegionCapture(app, second.id);
    await overlayOver(app, SECOND);
    const started = Date.now();
    await app.client.Runtime.evaluate({ expression: `window.__CVN_HOST__.invoke('plugin:process|exit', { code: 0 }); true` })
      .catch(() => {});
    const { code, signal } = await app.exitWithin(30000);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.ok(Date.now() - started < 10000, 'the pending selection did not hold the exit up');
  });
});
