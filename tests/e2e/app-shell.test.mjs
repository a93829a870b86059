// needs: pulse
// The shell's commands in the real application: click-through with hit
// regions over a window of another program, the held left button, the
// floating-window commands, text reports in the XDG Downloads folder (made
// when missing), onboarding and preflight with their settings launches, and
// quitting while the click-through thread runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP, ROOT, SHELL_HOST, findWindow, launch, netWmState, quit, sh, sleep, waitFor, windowInfo } from './harness.mjs';

// The top-level (window manager frame) under the pointer, as the X server
// decides it: input shapes included.
async function windowUnderPointer() {
  return /window:(\d+)/.exec(await sh('xdotool', 'getmouselocation'))[1];
}

// Turns click-through on over the left 100 px of the window.
async function clickThroughOnTheLeft(app) {
  assert.deepEqual(await app.invoke('set_mouse_regions', '{ regions: [{ x: 0, y: 0, width: 100, height: 82 }, [0, 0, 1, 1]] }'),
    { ok: true, value: null });
  assert.deepEqual(await app.invoke('set_mouse_passthrough', '{ enabled: true }'), { ok: true, value: null });
}

describe('shell commands in the application', () => {
  const home = mkdtempSync(path.join(os.tmpdir(), 'cvn-shell-home-'));
  const settingsBin = path.join(home, 'bin');
  const launched = path.join(home, 'launched.txt');
  let under;  // a window of another program below "main", reporting its button presses
  let underId;  // its frame, and the frame of "main"
  let mainId;
  let underOutput = '';
  let app;
  let wid;
  let info;
  const presses = () => (underOutput.match(/^ButtonPress/gm) || []).length;

  before(async () => {
    mkdirSync(path.join(home, '.config'), { recursive: true });
    mkdirSync(path.join(home, 'Reports'));
    writeFileSync(path.join(home, '.config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Reports"\n');
    mkdirSync(settingsBin);
    writeFileSync(path.join(settingsBin, 'gnome-control-center'),
      `#!/bin/sh\nprintf '%s\\n' "$(basename "$0") $*" >> '${launched}'\n`);
    chmodSync(path.join(settingsBin, 'gnome-control-center'), 0o755);

    under = spawn('xev', ['-geometry', '1920x1080+0+0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    under.stdout.on('data', (d) => { underOutput += d; });
    underId = await waitFor('the window below', async () =>
      (await sh('xdotool', 'search', '--name', '^Event Tester$').catch(() => '')).split('\n').filter(Boolean)[0]);
    await waitFor('it mapped', async () => (await windowInfo(underId)).mapped);
    await sh('xdotool', 'mousemove', '5', '700');
    underId = await windowUnderPointer();

    app = await launch(SHELL_HOST, {
      env: {
        HOME: home,
        PATH: `${settingsBin}:${process.env.PATH}`,
      },
    });
    wid = await findWindow(app.child.pid);
    info = await waitFor('the mapped window', async () => {
      const i = await windowInfo(wid);
      return i.mapped && i;
    });
    assert.deepEqual(await app.invoke('set_floating_visibility', '{ enabled: true }'), { ok: true, value: null });
    await sh('xdotool', 'mousemove', String(info.x + 20), String(info.y + 40));
    mainId = await waitFor('"main" under the pointer', async () => {
      const id = await windowUnderPointer();
      return id !== underId && id;
    });
    // Counts the page's presses and keeps them from its toolbar, whose press
    // would drag the window away from under the pointer.
    await app.evaluate(`window.__downs = 0;
      window.addEventListener('pointerdown', (e) => e.stopPropagation(), true);
      window.addEventListener('mousedown', () => { window.__downs += 1; }, true); true`);
  });
  after(async () => {
    await app?.close();
    under?.kill();
  });

  test('with regions and click-through on, clicks outside them reach the window below', async () => {
    await clickThroughOnTheLeft(app);
    const outside = [String(info.x + 200), String(info.y + 40)];
    const inside = [String(info.x + 20), String(info.y + 40)];

    await sh('xdotool', 'mousemove', ...outside);
    await waitFor('the window below under the pointer', async () => (await windowUnderPointer()) === underId);
    const before = presses();
    await sh('xdotool', 'click', '1');
    await waitFor('the press below', () => presses() === before + 1);
    assert.equal(await app.evaluate('window.__downs'), 0);

    await sh('xdotool', 'mousemove', ...inside);
    await waitFor('"main" under the pointer', async () => (await windowUnderPointer()) === mainId);
    await sh('xdotool', 'click', '1');
    await waitFor('the press in the page', () => app.evaluate('window.__downs === 1'));
    assert.equal(presses(), before + 1);
  });

  test('the held left button keeps the window as it is until released', async () => {
    await sh('xdotool', 'mousemove', String(info.x + 20), String(info.y + 40));
    await waitFor('"main" under the pointer', async () => (await windowUnderPointer()) === mainId);
    await sh('xdotool', 'mousedown', '1');
    try {
      await sh('xdotool', 'mousemove', String(info.x + 250), String(info.y + 40));
      await sleep(400);  // some 25 passes of the thread
      assert.equal(await windowUnderPointer(), mainId, 'the drag was split');
    } finally {
      await sh('xdotool', 'mouseup', '1');
    }
    await waitFor('click-through after the release', async () => (await windowUnderPointer()) === underId);

    // Off again: the whole window takes the mouse.
    assert.deepEqual(await app.invoke('set_mouse_passthrough', '{ enabled: false }'), { ok: true, value: null });
    await waitFor('"main" takes the mouse', async () => (await windowUnderPointer()) === mainId);
    assert.equal((await app.invoke('set_mouse_regions', `{ regions: ${JSON.stringify(Array(17).fill([0, 0, 1, 1]))} }`)).error,
      'invalid mouse regions');
    assert.equal((await app.invoke('set_mouse_passthrough', '{}')).error,
      'invalid args `enabled` for command `set_mouse_passthrough`: command set_mouse_passthrough missing required key enabled');
  });

  test('floating commands: a hidden window stays hidden; shown again it keeps its state', async () => {
    await clickThroughOnTheLeft(app);
    await sh('xdotool', 'mousemove', String(info.x + 200), String(info.y + 40));
    await waitFor('click-through applied', async () => (await windowUnderPointer()) === underId);
    assert.deepEqual(await app.invoke('plugin:window|is_always_on_top'), { ok: true, value: true });

    await app.invoke('plugin:window|hide');
    await waitFor('hidden', async () => !(await windowInfo(wid)).mapped);
    assert.deepEqual(await app.invoke('set_floating_visibility', '{ enabled: false }'), { ok: true, value: null });
    await sleep(300);
    assert.equal((await windowInfo(wid)).mapped, false, 'the window was shown');
    assert.deepEqual(await app.invoke('plugin:window|is_always_on_top'), { ok: true, value: false });

    // Shown again (as the page does after a screenshot), the window system
    // may give it a new native window: still off the taskbar, still letting
    // clicks through outside the rectangles, above others once asked again.
    await app.invoke('plugin:window|show');
    wid = await findWindow(app.child.pid);
    info = await waitFor('shown', async () => {
      const i = await windowInfo(wid).catch(() => ({}));
      return i.mapped && i;
    });
    assert.ok((await netWmState(wid)).includes('_NET_WM_STATE_SKIP_TASKBAR'), 'on the taskbar after showing');

    await waitFor('click-through kept', async () => (await windowUnderPointer()) === underId);
    assert.deepEqual(await app.invoke('set_floating_visibility', '{ enabled: true }'), { ok: true, value: null });
    await waitFor('above again', async () => (await netWmState(wid)).includes('_NET_WM_STATE_ABOVE'));
    assert.deepEqual(await app.invoke('set_mouse_passthrough', '{ enabled: false }'), { ok: true, value: null });

    assert.deepEqual(await app.invoke('set_floating_frame', '{ x: -5000, y: 0, width: 1, height: 1 }'), { ok: true, value: null });
    assert.equal((await app.invoke('set_floating_frame', '{ x: 0, y: 0, width: 0.5, height: 1 }')).error, 'invalid floating frame');
    assert.deepEqual(await app.invoke('set_window_opacity', '{ opacity: 1 }'), { ok: true, value: null });
    assert.equal((await app.invoke('set_window_opacity', '{ opacity: 0.5 }')).error, 'Window opacity is currently supported on macOS.');
    assert.equal((await app.invoke('set_window_opacity', '{ opacity: null }')).error,
      'invalid args `opacity` for command `set_window_opacity`: invalid type: null, expected f64');
  });

  test('a text report lands in the XDG Downloads folder, never elsewhere', async () => {
    const saved = await app.invoke('save_text_download', '{ filename: "review.md", content: "# Review\\n面试 ✓\\n" }');
    assert.equal(saved.ok, true, saved.error);
    assert.match(saved.value, new RegExp(`^${path.join(home, 'Reports')}/\\d{13}-review\\.md$`));
    assert.equal(readFileSync(saved.value, 'utf8'), '# Review\n面试 ✓\n');
    assert.equal((await app.invoke('save_text_download', '{ filename: "../x.md", content: "" }')).error, 'Invalid text export');

    assert.deepEqual(readdirSync(path.join(home, 'Reports')).length, 1);
  });

  test('a missing Downloads folder is made for the owner only; one that cannot be made is unavailable', async () => {
    const save = () => app.invoke('save_text_download', '{ filename: "review.md", content: "x" }');
    const madeInto = async (folder) => {
      const saved = await save();
      assert.equal(saved.ok, true, saved.error);
      assert.equal(path.dirname(saved.value), folder);
      assert.equal(readFileSync(saved.value, 'utf8'), 'x');
      assert.equal(statSync(folder).mode & 0o777, 0o700);
    };
    // Configured in the XDG user dirs, with a folder above it missing too.
    writeFileSync(path.join(home, '.config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Gone/Reports"\n');
    await madeInto(path.join(home, 'Gone/Reports'));
    assert.equal(statSync(path.join(home, 'Gone')).mode & 0o777, 0o700);
    // None configured: the home's Downloads.
    rmSync(path.join(home, '.config/user-dirs.dirs'));
    await madeInto(path.join(home, 'Downloads'));
    // Below a plain file nothing can be made (root may write anywhere else).
    writeFileSync(path.join(home, 'plain'), 'not a folder');
    writeFileSync(path.join(home, '.config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/plain/Downloads"\n');
    assert.equal((await save()).error, 'Downloads folder unavailable');
    assert.equal(readFileSync(path.join(home, 'plain'), 'utf8'), 'not a folder');
  });

  test('onboarding on Linux: the sound server decides the microphone; settings through the launcher', async () => {
    // The PulseAudio server of tests/support/with-pulse.sh lets the user in.
    assert.deepEqual(await app.invoke('get_onboarding_permissions'), {
      ok: true,
      value: { platform: 'linux', microphone: 'granted', systemAudio: 'notRequired', screenRecording: 'notRequired' },
    });
    const report = await app.invoke('run_preflight');
    assert.equal(report.value.platform, 'linux');
    assert.deepEqual(report.value.items.map((i) => [i.id, i.status]),
      [['microphone', 'attention'], ['systemAudio', 'ready'], ['network', 'attention'], ['asr', 'attention']]);
    assert.ok(Math.abs(report.value.checkedAt - Date.now()) < 60000);
    assert.equal(report.value.canStart, true);
    assert.deepEqual((await app.invoke('request_system_audio_permission')).value.items.length, 4);

    assert.deepEqual(await app.invoke('open_permission_settings', '{ permission: "microphone" }'), { ok: true, value: null });
    assert.deepEqual(await app.invoke('request_onboarding_permission', '{ permission: "systemAudio" }'), { ok: true, value: null });
    // The device check's microphone button: the same sound settings, then the report.
    const requested = await app.invoke('request_microphone_permission');
    assert.equal(requested.ok, true, requested.error);
    assert.deepEqual(requested.value.items.map((i) => i.id), ['microphone', 'systemAudio', 'network', 'asr']);
    await waitFor('three launches', () => existsSync(launched) && readFileSync(launched, 'utf8').split('\n').filter(Boolean).length === 3);
    assert.deepEqual(readFileSync(launched, 'utf8').split('\n').filter(Boolean), Array(3).fill('gnome-control-center sound'));
    assert.match((await app.invoke('open_permission_settings', '{ permission: "camera" }')).error,
      /^invalid args `permission` for command `open_permission_settings`: unknown variant `camera`/);
  });

  test('quitting while the click-through thread runs exits with 0', async () => {
    await clickThroughOnTheLeft(app);
    await sh('xdotool', 'mousemove', String(info.x + 200), String(info.y + 40));
    await waitFor('click-through applied', async () => (await windowUnderPointer()) === underId);
    assert.deepEqual(await quit(app), { code: 0, signal: null }, app.output.slice(-2000));
  });
});

describe('quitting while the click-through thread runs', () => {
  // Three ordinary launches, then one of the build with AddressSanitizer
  // (./dev test makes it): a thread that outlived what it reads shows there
  // as a report and a non-zero exit.
  const asan = process.env.CVN_E2E_ASAN_APP || path.join(ROOT, 'build-asan/corvane-desktop');
  const runs = [APP, APP, APP, ...(process.env.CVN_E2E_ASAN_APP || existsSync(asan) ? [asan] : [])];
  for (const [i, binary] of runs.entries()) {
    test(`launch ${i + 1}${binary === asan ? ' (AddressSanitizer)' : ''} ends with 0`, async () => {
      const app = await launch(binary, {
        // Leaks are not the question (the framework keeps its app object to
        // the end on purpose), nor the web engine's own sized-delete quirk.
        env: binary === asan ? { ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0' } : {},
      });
      try {
        await clickThroughOnTheLeft(app);
        await app.evaluate(`window.__CVN_HOST__.invoke('set_mouse_regions', { regions: [[0, 0, 10, 10]] }); true`);
        assert.deepEqual(await quit(app), { code: 0, signal: null }, app.output.slice(-3000));
        assert.doesNotMatch(app.output, /AddressSanitizer/);
      } finally {
        await app.close();
      }
    });
  }
});
