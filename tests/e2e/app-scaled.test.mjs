// On a display scaled by 1.5 the window reports the cursor and its client
// area in exact physical pixels, as the click-through decision needs them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SHELL_HOST, findWindow, launch, sh, waitFor, windowInfo } from './harness.mjs';

describe('window "main" at scale 1.5', () => {
  let app;
  let wid;
  before(async () => {
    app = await launch(SHELL_HOST, { env: { QT_SCALE_FACTOR: '1.5' } });
    wid = await findWindow(app.child.pid);
  });
  after(async () => { await app?.close(); });

  test('cursor and client position are physical pixels, not rounded logical ones', async () => {
    assert.deepEqual(await app.invoke('plugin:window|scale_factor'), { ok: true, value: 1.5 });
    // Odd physical places: 151 / 1.5 is no whole logical pixel.
    await app.invoke('plugin:window|set_position', '{ x: 101, y: 61, unit: "physical" }');
    await waitFor('the moved window', async () => (await windowInfo(wid)).x !== 0);
    const info = await windowInfo(wid);
    assert.deepEqual(await app.invoke('plugin:window|inner_position'), { ok: true, value: { x: info.x, y: info.y } });
    for (const [x, y] of [[151, 97], [152, 98], [info.x + 149, info.y + 10]]) {
      await sh('xdotool', 'mousemove', String(x), String(y));
      await waitFor(`the cursor at ${x},${y}`, async () => {
        const r = await app.invoke('plugin:window|cursor_position');
        return r.value.x === x && r.value.y === y;
      }, 3000);
    }
  });
});
