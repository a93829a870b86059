// A Wayland session (run.sh runs this file in tests/support/with-sway.sh: a
// headless sway with XWayland, PipeWire, the real xdg-desktop-portal with the
// stand-in screen-cast backend cvn_portal_stand_in, whose stream is a
// 1600 x 900 picture, green with a red bar over the columns [0, 228)). The
// application runs through XWayland as the session's user; its display list
// is XWayland's monitor and asks the user nothing, only a capture does, and
// its whole and region screenshots are the stream's pixels, not XWayland's black;
// its global shortcuts are bound through the portal, whose activations reach
// the page as the shortcut's events.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { GREEN, RED, launchInSession, picture, regionCapture, standIn } from './wayland.mjs';

const BAR = Math.floor(1600 / 7);

describe('a Wayland session', { skip: !process.env.WITH_SWAY_RUN && 'needs tests/support/with-sway.sh' }, () => {
  let app;
  before(async () => { app = await launchInSession(); });
  after(async () => { await app?.close(); });

  test('the display list is XWayland\'s monitor, and listing asks the user nothing', async () => {
    const listed = await app.invoke('list_screenshot_displays');
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.equal(listed.value.length, 1);
    const [display] = listed.value;
    assert.deepEqual({ ...display, id: undefined },
      { id: undefined, name: 'XWAYLAND0', width: 1600, height: 900, primary: true });
    const again = await app.invoke('list_screenshot_displays');
    assert.equal(again.value[0].id, display.id, 'the id stays with the monitor');
    assert.equal(await standIn('Questions'), 0, 'no share was asked for');
  });

  test('a whole-display capture is the stream\'s picture', async () => {
    const id = (await app.invoke('list_screenshot_displays')).value[0].id;
    const shot = await app.invoke('capture_screenshot', `{ displayId: ${id} }`);
    assert.equal(shot.ok, true, JSON.stringify(shot));
    assert.match(shot.value, /^data:image\/png;base64,/);
    const whole = await picture(shot.value);
    assert.deepEqual([whole.width, whole.height], [1600, 900]);
    assert.deepEqual((await picture(shot.value, `${BAR}x900+0+0`)).mean, RED);
    assert.deepEqual((await picture(shot.value, `${1600 - BAR}x900+${BAR}+0`)).mean, GREEN);
    assert.equal(await standIn('Questions'), 1, 'the capture asked once');
  });

  test('a region capture cuts the chosen rectangle from the stream\'s picture', async () => {
    const id = (await app.invoke('list_screenshot_displays')).value[0].id;
    const selection = await regionCapture(app, id);
    // Across the bar's right edge: 28 red columns, then 28 green.
    const result = await selection.finish({ x: BAR - 28, y: 100, width: 56, height: 40 });
    assert.equal(result.ok, true, JSON.stringify(result));
    const cut = await picture(result.value);
    assert.deepEqual([cut.width, cut.height], [56, 40]);
    assert.deepEqual((await picture(result.value, '28x40+0+0')).mean, RED);
    assert.deepEqual((await picture(result.value, '28x40+28+0')).mean, GREEN);
  });

  test('a global shortcut is bound through the portal and its activation reaches the page', async () => {
    const registered = await app.evaluate(`(window.__events = [], window.__CVN_HOST__.invoke('plugin:global-shortcut|register', {
      shortcuts: ['CommandOrControl+H'],
      handler: window.__CVN_HOST__.channel((e) => window.__events.push(e)),
    }).then(() => 'ok', (error) => error))`);
    assert.equal(registered, 'ok');
    await waitFor('the binding on the portal', async () => (await standIn('Bound')) === 'CTRL+h');
    await standIn('Press', 'string:CTRL+h');
    const events = await waitFor('the press and release', async () => {
      const seen = await app.evaluate('window.__events');
      return seen.length >= 2 && seen;
    });
    assert.deepEqual(events.map(({ shortcut, state }) => ({ shortcut, state })), [
      { shortcut: 'CommandOrControl+H', state: 'Pressed' },
      { shortcut: 'CommandOrControl+H', state: 'Released' },
    ]);
  });
});
