// needs: scale 2
// A Wayland session whose output is scaled by 2 (run.sh runs this file in
// tests/support/with-sway.sh with WITH_SWAY_SCALE=2), as GNOME's fractional
// scaling, Plasma's "scaled by the system" and sway's `scale` leave XWayland:
// the output has 1600 x 900 pixels, XWayland's monitor 800 x 450, and the
// stand-in's stream sends all 1600 x 900 of them (green, a red bar over the
// columns [0, 228)). The region overlay shows the stream's picture over the
// whole monitor, so the red bar lies where the stream has it, and the cut is
// taken from the same place of the stream's pixels.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { GREEN, RED, launchInSession, picture, pictureFile, regionCapture, screenFile, standIn } from './wayland.mjs';

const BAR = Math.floor(1600 / 7);  // in the output's and the stream's pixels
const reddish = ([r, g, b]) => r > 200 && g < 56 && b < 56;
const greenish = ([r, g, b]) => g > 200 && r < 56 && b < 56;

describe('a Wayland session scaled by 2', { skip: !process.env.WITH_SWAY_RUN && 'needs tests/support/with-sway.sh' }, () => {
  let app;
  before(async () => { app = await launchInSession(); });
  after(async () => { await app?.close(); });

  test('the overlay shows the whole display under the selection and the cut is where the user chose', async () => {
    const listed = await app.invoke('list_screenshot_displays');
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const [display] = listed.value;
    assert.deepEqual({ ...display, id: undefined },
      { id: undefined, name: 'XWAYLAND0', width: 800, height: 450, primary: true });

    const selection = await regionCapture(app, display.id);

    // The output under the overlay, in its own pixels: the bar ends at its
    // column 228, as in the stream, not at 456 (a picture drawn one pixel
    // for each of XWayland's).
    const screen = await waitFor('the stream\'s picture under the overlay', async () => {
      const file = await screenFile();
      return reddish((await pictureFile(file, `${BAR - 8}x400+4+300`)).mean) && file;
    }, 30000);
    const shown = await pictureFile(screen);
    assert.deepEqual([shown.width, shown.height], [1600, 900]);
    const right = await pictureFile(screen, `${448 - BAR - 8}x400+${BAR + 8}+300`);
    assert.ok(greenish(right.mean), `right of the bar: ${right.mean}`);
    const last = await pictureFile(screen, '400x400+1196+300');
    assert.ok(greenish(last.mean), `at the display's right edge: ${last.mean}`);

    // 28 x 20 of XWayland's pixels across the bar's edge (column 114 there):
    // 56 x 40 of the stream's, 28 red columns, then 28 green.
    const result = await selection.finish({ x: BAR / 2 - 14, y: 50, width: 28, height: 20 });
    assert.equal(result.ok, true, JSON.stringify(result));
    const cut = await picture(result.value);
    assert.deepEqual([cut.width, cut.height], [56, 40]);
    assert.deepEqual((await picture(result.value, '28x40+0+0')).mean, RED);
    assert.deepEqual((await picture(result.value, '28x40+28+0')).mean, GREEN);
    assert.equal(await standIn('Questions'), 1);
  });
});
