// The region selection window as it opens, in the real application on a
// desktop without a compositing manager: the window is on the screen with its
// busy sign while its page has not run yet (held by the debugger before its
// first script), drawn first by the window system itself, and the sign goes
// once the page has painted. Before that, the
// main window's page, hidden as the screenshot solver hides it, keeps its
// timers' time (the solver's 180 ms wait lasts 180 ms).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';
import { APP, attach, launch, sh, waitFor } from './harness.mjs';

const run = promisify(execFile);

// Inside the busy sign at the top centre of a 1920 px wide display, left of its dots; the
// page's hint bar later lies over the same place.
const SIGN = '12x12+928+36';
const isDark = ([r, g, b]) => r < 60 && g < 60 && b < 70;
const isDesktop = ([r, g, b]) => r < 90 && g > 100 && b > 160;  // the desktop's #3080c0
// The window system's own sign, shown before the window's first frame: a window of the pill's
// size and place of its own (the window manager frames the selection window, never this one).
const PILL = /\b72x28\+924\+28\b/;
const pillWindows = async () => (await sh('xwininfo', '-root', '-tree')).split('\n').filter((line) => PILL.test(line));

// The mean colour of `crop` (WxH+X+Y) of a data URL's picture, through ImageMagick.
async function meanColour(url, crop) {
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'cvn-region-busy-')), 'screen.png');
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  const { stdout } = await run('convert', [file, '-crop', crop, '+repage',
    '-resize', '1x1!', '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:']);
  return stdout.trim().split(',').map(Number);
}

describe('the region selection window while its page loads', () => {
  let app;
  let browser;
  before(async () => {
    await sh('xsetroot', '-solid', '#3080c0');
    app = await launch(APP);
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await app?.close();
  });

  test('the main page hidden for a capture keeps its timers\' time', async () => {
    // The engine would align a hidden page's timers to whole seconds: ten chained 50 ms
    // waits would then end after one 3 s wait begun with them, and end well before it otherwise.
    const seen = await app.evaluate(`(async () => {
      const hidden = new Promise((resolve) => document.addEventListener('visibilitychange', resolve, { once: true }));
      await window.__CVN_HOST__.invoke('plugin:window|hide', { label: 'main' });
      if (document.visibilityState !== 'hidden') await hidden;
      const seen = [document.visibilityState];
      const one = new Promise((resolve) => setTimeout(() => resolve(seen.push('one 3 s wait')), 3000));
      for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
      seen.push('ten 50 ms waits');
      await one;
      await window.__CVN_HOST__.invoke('plugin:window|show', { label: 'main' });
      return seen;
    })()`);
    assert.deepEqual(seen, ['hidden', 'ten 50 ms waits', 'one 3 s wait']);
  });

  test('shows its busy sign before its page has run, and not once the page has painted', async () => {
    // Every new page waits for the debugger before its first script.
    const { webSocketDebuggerUrl } = await CDP.Version({ host: '127.0.0.1', port: app.port });
    browser = await CDP({ target: webSocketDebuggerUrl });
    const held = [];
    browser.on('Target.attachedToTarget', (event) => { if (event.waitingForDebugger) held.push(event); });
    await browser.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });

    const id = (await app.invoke('list_screenshot_displays')).value[0].id;
    await app.evaluate(`(window.__r = null, window.__CVN_HOST__.invoke('capture_screenshot', { displayId: ${id}, region: true })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
      .then((result) => { window.__r = result; }), true)`);
    const [page] = await waitFor('the selection page held before its first script', () => held.length && held);
    // A whole-display screenshot meanwhile shows the screen as it is.
    const signAt = async () => {
      const shot = await app.invoke('capture_screenshot', `{ displayId: ${id}, region: false }`);
      assert.equal(shot.ok, true, shot.error);
      return meanColour(shot.value, SIGN);
    };
    const colour = await waitFor('the busy sign on the screen', async () => {
      const c = await signAt();
      return isDark(c) && c;
    }, 20000, 200);
    assert.ok(isDark(colour), String(colour));
    assert.equal((await pillWindows()).length, 1, 'the instant sign is up while the page is held');

    await browser.send('Runtime.runIfWaitingForDebugger', {}, page.sessionId);
    await browser.send('Target.setAutoAttach', { autoAttach: false, waitForDebuggerOnStart: false, flatten: true });
    const overlay = await attach(app, '#capture-region');
    // The page's hint covers the sign's place: out of the way, the desktop shows there again.
    await waitFor('the page painted', () => overlay.evaluate(`(() => {
      const hint = document.querySelector('.region-capture-hint');
      if (hint) hint.style.visibility = 'hidden';
      return !!hint && performance.getEntriesByType('paint').length > 0;
    })()`));
    await waitFor('the busy sign gone', async () => isDesktop(await signAt()), 20000, 200);
    assert.deepEqual(await pillWindows(), [], 'the instant sign went with the page\'s first paint');

    await overlay.client.Runtime.evaluate({
      expression: `window.__CVN_HOST__.invoke('finish_region_capture', { selection: null }); true`,
    }).catch(() => {});
    assert.deepEqual(await waitFor('the capture', () => app.evaluate('window.__r')), { ok: true, value: null });
    await overlay.client.close().catch(() => {});
  });
});
