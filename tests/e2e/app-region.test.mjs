// A region screenshot on a desktop without a compositing manager (Xvfb and
// openbox): the display is photographed before the selection window opens,
// and the selection is cut from that photograph, not from the screen as it
// is after the selection.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { SHELL_HOST, attach, findWindow, launch, waitFor, windowInfo } from './harness.mjs';

const run = promisify(execFile);

const isRed = ([r, g, b]) => r > 150 && g < 80 && b < 80;

// The mean colour of a data URL's picture (or of `crop`, as WxH+X+Y), through ImageMagick.
async function meanColour(url, crop) {
  const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'cvn-region-')), 'cut.png');
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  const { stdout } = await run('convert', [file, ...(crop ? ['-crop', crop, '+repage'] : []),
    '-resize', '1x1!', '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:']);
  return stdout.trim().split(',').map(Number);
}

describe('region capture without a compositor', () => {
  let app;
  before(async () => { app = await launch(SHELL_HOST); });
  after(async () => { await app?.close(); });

  test('the selection comes from the frame taken before the window opened', async () => {
    const wid = await findWindow(app.child.pid);
    await app.evaluate(`document.body.style.background = 'rgb(200, 30, 40)'; document.body.innerHTML = ''; true`);
    await app.invoke('plugin:window|set_position', '{ x: 100, y: 100, unit: "physical" }');
    await waitFor('the main window at 100,100', async () => (await windowInfo(wid)).x === 100);
    const id = (await app.invoke('list_screenshot_displays')).value[0].id;
    // The window manager places the window before the page has painted there: wait until
    // the screen itself shows red where the selection will be.
    await waitFor('the red page on screen', async () => {
      const shot = await app.invoke('capture_screenshot', `{ displayId: ${id}, region: false }`);
      return shot.ok && isRed(await meanColour(shot.value, '200x40+120+120'));
    }, 20000, 250);
    await app.evaluate(`(window.__r = null, window.__CVN_HOST__.invoke('capture_screenshot', { displayId: ${id}, region: true })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
      .then((result) => { window.__r = result; }), true)`);
    const overlay = await attach(app, '#capture-region');
    // The desktop changes under the selection window: the red window leaves.
    await app.invoke('plugin:window|set_position', '{ x: 1000, y: 700, unit: "physical" }');
    await waitFor('the main window moved', async () => (await windowInfo(wid)).x === 1000);
    await overlay.client.Runtime.evaluate({
      expression: `window.__CVN_HOST__.invoke('finish_region_capture', { selection: { x: 120, y: 120, width: 200, height: 40 } }); true`,
    }).catch(() => {});
    const result = await waitFor('the capture', () => app.evaluate('window.__r'));
    assert.equal(result.ok, true, JSON.stringify(result));
    const [r, g, b] = await meanColour(result.value);
    assert.ok(isRed([r, g, b]), `the red window as it was: ${r},${g},${b}`);
  });
});
