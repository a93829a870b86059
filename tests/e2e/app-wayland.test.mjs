// A Wayland session (run.sh runs this file in tests/support/with-sway.sh: a
// headless sway with XWayland, PipeWire, the real xdg-desktop-portal with the
// stand-in screen-cast backend cvn_portal_stand_in, whose stream is a
// 1600 x 900 picture, green with a red bar over the columns [0, 228)). The
// application runs through XWayland as the session's user, under a desktop
// that sets QT_QPA_PLATFORM=wayland for everything, and a program it opens
// gets that value back; its display list is XWayland's monitor and asks the
// user nothing, only a capture does, and its whole and region screenshots are
// the stream's pixels, not XWayland's black; its global shortcuts are bound
// through the portal, whose activations reach the page as the shortcut's
// events: the overlay's page binds its set once, binds nothing after a
// reload, and hears of a shortcut the desktop refused while the ones it kept
// still fire; a session the desktop ends is made again and its shortcuts
// fire, and when the desktop refuses that renewal the page hears of every
// shortcut it lost; without the portal it says the shortcuts work only in
// the focused window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { OVERLAY_HOST, signIn } from './overlay.mjs';
import { GREEN, RED, launchInSession, openedInSession, picture, regionCapture, standIn } from './wayland.mjs';

const BAR = Math.floor(1600 / 7);

describe('a Wayland session', { skip: !process.env.WITH_SWAY_RUN && 'needs tests/support/with-sway.sh' }, () => {
  let app;
  before(async () => { app = await launchInSession({ env: ['QT_QPA_PLATFORM=wayland'] }); });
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

  test('a program the application opens gets the QT_QPA_PLATFORM the desktop set', async () => {
    const answer = await app.invoke('plugin:opener|open_url', '{ url: "https://example.com/wayland" }');
    assert.deepEqual(answer, { ok: true, value: null });
    const lines = await waitFor('the opened URL', () => openedInSession().length > 0 && openedInSession());
    assert.deepEqual(lines, ['wayland https://example.com/wayland']);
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

describe('global shortcuts of the overlay in a Wayland session', { skip: !process.env.WITH_SWAY_RUN && 'needs tests/support/with-sway.sh' }, () => {
  let app;
  after(async () => { await app?.close(); });

  const floating = () => app.evaluate('window.__overlay.floating()');
  const actions = () => app.evaluate('window.__overlay.actions.slice()');
  async function fires(id, action, what) {
    const before = (await actions()).length;
    assert.equal(await standIn('Press', `string:${id}`), true, `${id} is not bound on the desktop`);
    await waitFor(`${what}: the ${action} action`, async () => (await actions()).slice(before).includes(action));
  }
  async function overlay(env) {
    await app?.close();
    app = await launchInSession({ binary: OVERLAY_HOST, env });
    await waitFor('the page', () => app.evaluate('!!window.__overlay && window.__overlay.modeCalls.length > 0'));
    await signIn(app);
  }

  test('bound once; a reload binds nothing, a refused change fails alone, an ended session comes back, a refused renewal is told, no portal names the focus', async () => {
    // The page speaks the session's language, English here.
    const refused = 'Could not register shortcuts. Check other apps: ⌘/Ctrl+Alt+H: the desktop refused the shortcut';
    // The desktop ends the session; the application makes it again.
    async function endSession() {
      const sessions = await standIn('Sessions');
      assert.equal(await standIn('EndSession'), true);
      await waitFor('the session made again', async () => (await standIn('Sessions')) > sessions);
    }
    // What a refused renewal loses: every accelerator of the page but capture's (refused
    // before), and the font alias.
    let lostAll = [];
    const focusOnly = 'This desktop offers no global shortcuts: they work only while the app\'s window has the focus.';
    const binds = () => standIn('Binds');
    const steps = [
      { what: 'sign-in', act: () => overlay([]), binds: 1, error: '' },
      {
        what: 'the same set after a reload',
        act: async () => {
          await app.client.Page.reload();
          await waitFor('the page again', () => app.evaluate('!!window.__overlay && window.__overlay.modeCalls.length > 0'));
          await signIn(app);
        },
        binds: 0,
        error: '',
      },
      {
        what: 'a new key the desktop refuses',
        act: async () => {
          await standIn('SetBind', 'string:refuse');
          await app.evaluate(`window.__overlay.controls.saveBindings({ ...window.__overlay.floating().bindings,
            capture: 'CommandOrControl+Alt+H' })`);
          await waitFor('the refusal', async () => (await floating()).error !== '');
        },
        binds: 1,
        error: refused,
      },
      {
        what: 'the desktop ends the session',
        act: async () => {
          await standIn('SetBind', 'string:grant');
          await endSession();
          await waitFor('the set bound again', async () => (await standIn('Bound')).split(',').includes('knowledge'));
        },
        binds: 1,
        error: refused,
      },
      {
        what: 'the desktop refuses the renewal',
        act: async () => {
          await standIn('SetBind', 'string:refuse');
          const { bindings } = await floating();
          const kept = Object.entries(bindings).filter(([action]) => action !== 'capture').map(([, accelerator]) => accelerator);
          lostAll = [...kept, 'CommandOrControl+Shift+Equal']
            .map((accelerator) => `${accelerator.replace('CommandOrControl', '⌘/Ctrl')}: the desktop refused the shortcut`);
          await endSession();
          await waitFor('every loss told', async () => (await floating()).error.split('；').length === 1 + lostAll.length);
        },
        binds: 1,
        error: () => `${refused}；${lostAll.join('；')}`,
        lost: true,
      },
      { what: 'no portal', act: () => overlay(['DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus']), binds: 0, error: focusOnly },
    ];
    for (const step of steps) {
      const before = await binds();
      await step.act();
      const state = await floating();
      const error = typeof step.error === 'function' ? step.error() : step.error;
      // The page's losses arrive in the order of the back end's registrations: compared as a set.
      if (step.lost) assert.deepEqual(state.error.split('；').sort(), error.split('；').sort(), step.what);
      else assert.equal(state.error, error, step.what);
      assert.equal(state.shortcutsReady, !step.lost, `${step.what}: the pass shortcut works`);
      assert.equal(await binds() - before, step.binds, `${step.what}: binds asked`);
      if (step.what === 'no portal') continue;
      if (step.lost) {
        assert.equal(await standIn('Press', 'string:knowledge'), false, 'nothing is bound after the refusal');
        continue;
      }
      // What the desktop holds still fires: the pages' own action, from the shortcut's id.
      await fires('knowledge', 'knowledge', step.what);
      assert.match(await standIn('BindParent'), /^x11:[0-9a-f]+$/, 'the question opens over the window');
    }
  });
});
