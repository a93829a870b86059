// Closing "main" hides it; a second launch hands over, exits 0 and brings
// "main" back with one "mouse-passthrough-reset"; the tray brings it back
// too, and the tray's "quit" ends the process with 0.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { APP, findTrayIcon, findWindow, launch, netWmState, sh, sleep, waitFor, windowInfo } from './harness.mjs';

function runSecond() {
  return new Promise((resolve) => {
    const child = spawn(APP, [], { stdio: 'ignore', env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: '' } });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
  });
}

describe('application life cycle', () => {
  let app;
  let wid;
  before(async () => {
    app = await launch(APP);
    wid = await findWindow(app.child.pid);
    await app.evaluate(`window.__resets = 0;
      window.__CVN_HOST__.listen('mouse-passthrough-reset', (p) => { window.__resets += 1; window.__resetPayload = p; }); true`);
    await waitFor('mapped', async () => (await windowInfo(wid)).mapped);
  });
  after(async () => { await app?.close(); });

  test('closing "main" hides it and the process keeps running', async () => {
    await sh('xdotool', 'windowactivate', '--sync', wid);
    await sh('xdotool', 'key', '--clearmodifiers', 'alt+F4');
    await waitFor('the hidden window', async () => !(await windowInfo(wid).catch(() => ({ mapped: false }))).mapped);
    await sleep(300);
    assert.equal(app.gone, null, 'the process ended');
    assert.deepEqual(await app.invoke('plugin:window|is_visible'), { ok: true, value: false });
  });

  test('a second launch exits 0 and brings "main" back with one reset event', async () => {
    const second = await runSecond();
    assert.deepEqual(second, { code: 0, signal: null });
    await waitFor('the shown window', async () => (await windowInfo(wid)).mapped);
    await sleep(300);
    assert.equal(await app.evaluate('window.__resets'), 1);
    assert.equal(await app.evaluate('window.__resetPayload'), null);
    const windows = (await sh('xdotool', 'search', '--name', '^Corvane$')).split('\n').filter(Boolean);
    assert.equal(windows.length, 1, 'the second launch created a window');
    // Shown again, it is still kept off the taskbar.
    assert.ok((await netWmState(wid)).includes('_NET_WM_STATE_SKIP_TASKBAR'));
  });

  test('a left click on the tray icon shows "main" again, once the button is released', async () => {
    await app.invoke('plugin:window|hide');
    await waitFor('hidden', async () => !(await windowInfo(wid)).mapped);
    const icon = await findTrayIcon(app.child.pid);
    await sh('xdotool', 'mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'mousedown', '1');
    // Pressed, not released: nothing happens, however long it is held.
    await sleep(700);
    assert.equal((await windowInfo(wid)).mapped, false, 'the press alone showed "main"');
    assert.equal(await app.evaluate('window.__resets'), 1);
    await sh('xdotool', 'mouseup', '1');
    await waitFor('the shown window', async () => (await windowInfo(wid)).mapped);
    await waitFor('a second reset', () => app.evaluate('window.__resets === 2'));
  });

  test('"quit" in the tray menu ends the process with code 0', async () => {
    const icon = await findTrayIcon(app.child.pid);
    await sh('xdotool', 'mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '3');
    await sleep(600);
    // The menu holds "open" then "quit"; Up from no selection picks the last item.
    await sh('xdotool', 'key', 'Up');
    await sleep(150);
    await sh('xdotool', 'key', 'Return');
    let timer;
    const result = await Promise.race([
      app.exited, new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 15000); })]);
    clearTimeout(timer);
    assert.deepEqual(result, { code: 0, signal: null }, app.output.slice(-2000));
  });
});
