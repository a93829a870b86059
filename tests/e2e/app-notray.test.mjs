// A desktop without a tray host (run.sh runs this file with WITH_X_TRAY=0):
// the application starts and its page loads; closing "main" ends it with
// code 0, since nothing could bring a hidden window back. A tray host that
// starts later gets the icon, whose "open" shows the window again, and from
// then on closing "main" only hides it, until the host goes away again.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { APP, findTrayIcon, findWindow, launch, sh, sleep, waitFor, windowInfo } from './harness.mjs';

async function closeWithKeyboard(wid) {
  await sh('xdotool', 'windowactivate', '--sync', wid);
  await sh('xdotool', 'key', '--clearmodifiers', 'alt+F4');
}

describe('no tray host', () => {
  let app;
  let panel;
  after(async () => {
    panel?.kill();
    await app?.close();
  });

  test('the application starts, and closing "main" ends it with code 0', async () => {
    app = await launch(APP);
    const wid = await findWindow(app.child.pid);
    await waitFor('mapped', async () => (await windowInfo(wid)).mapped);
    assert.deepEqual(await app.invoke('set_interface_language', '{ language: "en" }'), { ok: true, value: null });
    assert.equal(app.gone, null);
    await closeWithKeyboard(wid);
    assert.deepEqual(await app.exitWithin(), { code: 0, signal: null });
    assert.doesNotMatch(app.output, /fatal error|tray is not available/);
    app = null;
  });

  test('a tray host started later shows the icon; its "open" brings "main" back', async () => {
    app = await launch(APP);
    const wid = await findWindow(app.child.pid);
    await waitFor('mapped', async () => (await windowInfo(wid)).mapped);
    assert.deepEqual(await app.invoke('set_interface_language', '{ language: "en" }'), { ok: true, value: null });

    panel = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '160',
      '--height', '24', '--SetDockType', 'true'], { stdio: 'ignore' });
    const icon = await findTrayIcon(app.child.pid);

    await app.invoke('plugin:window|hide');
    await waitFor('hidden', async () => !(await windowInfo(wid)).mapped);
    await sh('xdotool', 'mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '3');
    await sleep(600);
    // The menu holds "open" then "quit"; Down from no selection picks the first.
    await sh('xdotool', 'key', 'Down');
    await sleep(150);
    await sh('xdotool', 'key', 'Return');
    await waitFor('the shown window', async () => (await windowInfo(wid)).mapped);

    // With the icon in a tray, closing only hides the window.
    await closeWithKeyboard(wid);
    await waitFor('the hidden window', async () => !(await windowInfo(wid).catch(() => ({ mapped: false }))).mapped);
    await sleep(300);
    assert.equal(app.gone, null, `the process ended\n${app.output.slice(-2000)}`);
  });

  test('once the tray host is gone, closing "main" ends the application with code 0', async () => {
    const wid = await findWindow(app.child.pid);
    const icon = await findTrayIcon(app.child.pid);
    panel.kill();
    await once(panel, 'exit');
    panel = null;
    await waitFor('the icon out of the tray', async () => !(await windowInfo(icon.id).catch(() => ({ mapped: false }))).mapped);
    await app.invoke('plugin:window|show');
    await waitFor('the shown window', async () => (await windowInfo(wid)).mapped);
    await closeWithKeyboard(wid);
    assert.deepEqual(await app.exitWithin(), { code: 0, signal: null });
    app = null;
  });
});
