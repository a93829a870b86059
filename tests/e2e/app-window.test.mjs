// The application's window "main" as the window system sees it: size,
// place, frame, taskbar and stacking state, always-on-top on request, and
// click-through.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SHELL_HOST, findWindow, launch, netWmState, screenSize, sh, sleep, waitFor, windowInfo, xprop } from './harness.mjs';

describe('window "main"', () => {
  let app;
  let wid;
  before(async () => {
    app = await launch(SHELL_HOST);
    wid = await findWindow(app.child.pid);
  });
  after(async () => { await app?.close(); });

  test('opens centred at 352 x 82, frameless, off the taskbar, not above others', async () => {
    const info = await waitFor('the mapped window', async () => {
      const i = await windowInfo(wid);
      return i.mapped && i;
    });
    const screen = await screenSize();
    assert.equal(info.width, 352);
    assert.equal(info.height, 82);
    assert.ok(Math.abs(info.x - (screen.width - 352) / 2) <= 1, `x ${info.x}`);
    assert.ok(Math.abs(info.y - (screen.height - 82) / 2) <= 1, `y ${info.y}`);
    assert.deepEqual(await app.invoke('plugin:window|scale_factor'), { ok: true, value: 1 });

    const state = await netWmState(wid);
    assert.ok(state.includes('_NET_WM_STATE_SKIP_TASKBAR'), state.join());
    assert.ok(!state.includes('_NET_WM_STATE_ABOVE'), state.join());
    // Motif hints: flags with the decorations bit, decorations 0.
    const motif = (await xprop(wid, '_MOTIF_WM_HINTS')).split('=')[1].split(',').map((s) => Number(s.trim()));
    assert.ok((motif[0] & 2) !== 0 && motif[2] === 0, `motif hints ${motif}`);
    assert.match(await xprop(wid, '_NET_WM_NAME'), /= "Corvane"$/);
    assert.match(await sh('xprop', '-id', wid, 'WM_NORMAL_HINTS'), /minimum size: 320 by 72/);
    assert.deepEqual(await app.invoke('plugin:window|is_always_on_top'), { ok: true, value: false });
  });

  test('always on top when the page asks, staying where it was', async () => {
    const before = await windowInfo(wid);
    assert.deepEqual(await app.invoke('plugin:window|set_always_on_top', '{ value: true }'), { ok: true, value: null });
    await waitFor('the above state', async () => (await netWmState(wid)).includes('_NET_WM_STATE_ABOVE'));
    const during = await windowInfo(wid);
    assert.equal(during.mapped, true);
    assert.deepEqual([during.x, during.y, during.width, during.height], [before.x, before.y, before.width, before.height]);
    assert.deepEqual(await app.invoke('plugin:window|is_always_on_top'), { ok: true, value: true });
    await app.invoke('plugin:window|set_always_on_top', '{ value: false }');
    await waitFor('the above state gone', async () => !(await netWmState(wid)).includes('_NET_WM_STATE_ABOVE'));
    assert.equal((await windowInfo(wid)).mapped, true);
  });

  test('click-through lets the pointer pass to what lies below', async () => {
    const info = await windowInfo(wid);
    await app.evaluate(`window.__downs = 0; window.addEventListener('mousedown', () => { window.__downs += 1; }, true); true`);
    const cx = String(info.x + 20);
    const cy = String(info.y + 20);
    await sh('xdotool', 'mousemove', cx, cy, 'click', '1');
    await waitFor('the first click in the page', () => app.evaluate('window.__downs === 1'));
    await app.invoke('plugin:window|set_ignore_cursor_events', '{ value: true }');
    await sleep(200);
    await sh('xdotool', 'mousemove', cx, cy, 'click', '1');
    await sleep(400);
    assert.equal(await app.evaluate('window.__downs'), 1, 'a click reached the page through click-through');
    await app.invoke('plugin:window|set_ignore_cursor_events', '{ value: false }');
    await sleep(200);
    await sh('xdotool', 'mousemove', cx, cy, 'click', '1');
    await waitFor('clicks reaching the page again', () => app.evaluate('window.__downs === 2'));
  });

  test('position, size and cursor in physical pixels; the minimum size holds', async () => {
    await app.invoke('plugin:window|set_position', '{ x: 100, y: 60, unit: "physical" }');
    await waitFor('the moved window', async () => {
      const i = await windowInfo(wid);
      return i.x === 100 && i.y === 60;
    });
    assert.deepEqual(await app.invoke('plugin:window|outer_position'), { ok: true, value: { x: 100, y: 60 } });
    await app.invoke('plugin:window|set_size', '{ width: 400, height: 100, unit: "logical" }');
    await waitFor('the resized window', async () => (await windowInfo(wid)).width === 400);
    assert.deepEqual(await app.invoke('plugin:window|inner_size'), { ok: true, value: { width: 400, height: 100 } });
    await app.invoke('plugin:window|set_size', '{ width: 100, height: 10 }');
    await sleep(300);
    const small = await windowInfo(wid);
    assert.deepEqual([small.width, small.height], [320, 72]);
    assert.deepEqual(await app.invoke('plugin:window|set_size', '{ width: 100, height: 10, unit: "inches" }'), {
      ok: false, type: 'string',
      error: 'invalid args `unit` for command `set_size`: unknown variant `inches`, expected `physical` or `logical`' });
    await sh('xdotool', 'mousemove', '500', '400');
    await waitFor('the cursor', async () => {
      const r = await app.invoke('plugin:window|cursor_position');
      return r.value.x === 500 && r.value.y === 400;
    });
  });

  test('a frame when the page asks for decorations, and none again after', async () => {
    const extents = async () => (await xprop(wid, '_NET_FRAME_EXTENTS')).split('=')[1].split(',').map(Number);
    await app.invoke('plugin:window|set_decorations', '{ value: true }');
    await waitFor('a frame', async () => (await extents()).some((n) => n > 0));
    await waitFor('the outer size with the frame', async () => {
      const inner = (await app.invoke('plugin:window|inner_size')).value;
      const outer = (await app.invoke('plugin:window|outer_size')).value;
      return outer.height > inner.height && outer.width >= inner.width;
    });
    assert.deepEqual(await app.invoke('plugin:window|is_decorated'), { ok: true, value: true });
    assert.equal((await windowInfo(wid)).mapped, true);
    await app.invoke('plugin:window|set_decorations', '{ value: false }');
    await waitFor('no frame', async () => (await extents()).every((n) => n === 0));
    assert.equal((await windowInfo(wid)).mapped, true);
  });
});
