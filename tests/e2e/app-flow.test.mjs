// needs: pulse keyring
// The whole product in the real application: permission onboarding (the microphone probed on
// a PulseAudio server), sign-in through the system browser (the opener stub records the
// address, a control call approves the code), the credential in gnome-keyring, the window
// turned into the floating toolbar, a screenshot taken with its global shortcut while the
// window is away, solved by a click on the toolbar against the fake service, and the answer
// and the new balance in the page. The desktop shows a known pattern, so the uploaded image
// can be checked pixel by pixel; a second launch, at scale 1.5 and signed in from the
// keyring, takes a region with two clicks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, attach, findWindow, launch, openedUrls, sh, waitFor, windowInfo } from './harness.mjs';
import { pointAt, windowOf } from './overlay.mjs';

const run = promisify(execFile);
const PULSE = process.env.CVN_PULSE_DIR;

// The desktop: squares of 32 pixels, red where exactly one of x and y lies in an odd square.
const SQUARE = 32;
const RED = [200, 30, 40];
const BLUE = [30, 80, 200];
const patternAt = (x, y) => ((Math.floor(x / SQUARE) + Math.floor(y / SQUARE)) % 2 === 1 ? RED : BLUE);
// The tray host's panel in the top right corner (tests/support/with-x.sh).
const inTray = (x, y, width) => y < 24 && x >= width - 160;

function checkerBitmap(dir) {
  const side = 2 * SQUARE;
  const bytes = [];
  for (let y = 0; y < side; y += 1) {
    for (let x = 0; x < side; x += 8) {
      let byte = 0;
      for (let bit = 0; bit < 8; bit += 1) if (patternAt(x + bit, y) === RED) byte |= 1 << bit;
      bytes.push(`0x${byte.toString(16).padStart(2, '0')}`);
    }
  }
  const file = path.join(dir, 'checker.xbm');
  writeFileSync(file, `#define c_width ${side}\n#define c_height ${side}\nstatic char c_bits[] = {\n  ${bytes.join(', ')} };\n`);
  return file;
}

/** The picture of a data URL as {width, height, rgb}, decoded by ImageMagick. */
async function decode(url, dir) {
  const file = path.join(dir, `upload-${Date.now()}.img`);
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  const size = (await run('identify', ['-format', '%w %h', file])).stdout.trim().split(' ').map(Number);
  const { stdout } = await run('convert', [file, '-depth', '8', 'rgb:-'], { encoding: 'buffer', maxBuffer: 64 << 20 });
  return { width: size[0], height: size[1], rgb: stdout };
}

const control = (service, name, body) =>
  fetch(`${service.url}/__control/${name}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    .then((response) => response.json());

/**
 * Presses `keys` until `started()` holds: the page registers its global shortcuts a moment
 * after the toolbar shows, and a press before that reaches nobody.
 */
async function pressUntil(keys, started) {
  for (let attempt = 0; ; attempt += 1) {
    await sh('xdotool', 'key', keys);
    try {
      return await waitFor(`${keys} taking effect`, started, 2500);
    } catch (error) {
      if (attempt === 5) throw error;
    }
  }
}

/** Clicks the toolbar's solve button as a user would, through click-through. */
async function clickSolve(app, scale) {
  // Looked up again: Qt may have replaced the native window when it went on top.
  let last = null;
  const frame = await waitFor('the window standing still', async () => {
    const info = await windowInfo(await findWindow(app.child.pid));
    const still = last && info.mapped && ['x', 'y', 'width', 'height'].every((key) => info[key] === last[key]);
    last = info;
    return still && info;
  }, 10000, 200);
  const button = await app.evaluate(`(() => { const r = document.querySelector('.float-solve').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  await pointAt(frame.x + button.x * scale, frame.y + button.y * scale);
  await sh('xdotool', 'click', '1');
  return waitFor('the answer', () => app.evaluate(`document.querySelector('.float-answer-markdown')?.textContent ?? ''`), 20000);
}

/** Pixels of `picture` that differ from the desktop pattern, the picture's (0, 0) at (left, top). */
function offPattern(picture, left, top, screenWidth) {
  let wrong = 0;
  for (let y = 0; y < picture.height; y += 1) {
    for (let x = 0; x < picture.width; x += 1) {
      if (inTray(left + x, top + y, screenWidth)) continue;
      const at = 3 * (y * picture.width + x);
      const want = patternAt(left + x, top + y);
      if (Math.abs(picture.rgb[at] - want[0]) + Math.abs(picture.rgb[at + 1] - want[1]) + Math.abs(picture.rgb[at + 2] - want[2]) > 6) wrong += 1;
    }
  }
  return wrong;
}

const solves = (service) => service.log().filter((entry) => entry.method === 'POST' && entry.path === '/api/interviews/screenshot');

describe('the product from onboarding to a solved screenshot', { skip: !PULSE && 'needs tests/support/with-pulse.sh' }, () => {
  let service;
  let dir;
  let app;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'cvn-flow-'));
    await sh('xsetroot', '-bitmap', checkerBitmap(dir), '-fg', 'rgb:c8/1e/28', '-bg', 'rgb:1e/50/c8');
    service = await startFakeService({ port: 3000 });
  });
  after(async () => {
    await app?.close();
    await service?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('onboarding, sign-in, the floating toolbar, a screenshot by shortcut solved by a click', async () => {
    app = await launch(APP, { env: { PULSE_SERVER: `unix:${PULSE}/native` } });
    const win = windowOf(app);
    // Onboarding passes on its own: the microphone answers on PulseAudio.
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect')`), 30000);
    await app.evaluate(`document.querySelector('.signin-connect').click(), true`);
    const userCode = await waitFor('the user code', () =>
      app.evaluate(`document.querySelector('.signin-user-code')?.textContent ?? ''`));
    await waitFor('the verification page opened', () => openedUrls(app).length === 1);
    assert.match(openedUrls(app)[0], /^http:\/\/127\.0\.0\.1:3000\/(zh|en)\/desktop\/device/);
    await control(service, 'auth/approve', { userCode });

    await waitFor('the floating toolbar', () =>
      app.evaluate(`document.documentElement.getAttribute('data-float-arranged') === 'true' && !!document.querySelector('.float-capture')`), 20000);
    const balanceBefore = service.state.account.remainingCredits;
    const toolbar = await win.info();
    assert.ok(toolbar.height < 200 && toolbar.width < 500, `a toolbar-sized window: ${JSON.stringify(toolbar)}`);

    // The capture shortcut; the window manager's WM_STATE of the window tells whether it
    // left the screen meanwhile.
    const spy = spawn('xprop', ['-spy', '-id', String(await win.id()), 'WM_STATE'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let states = '';
    spy.stdout.on('data', (part) => { states += part; });
    await waitFor('the spy', () => states.includes('Normal'));
    await pressUntil('ctrl+h', () => /not found|Withdrawn/.test(states));
    await waitFor('the queued screenshot', () => app.evaluate(`document.querySelectorAll('.screenshot-thumbnail').length === 1`), 15000);
    await waitFor('the window back', async () => (await win.info()).mapped);
    spy.kill();
    // Withdrawn: the window manager drops (or marks) the state of a window that was unmapped.
    assert.match(states, /Normal[\s\S]*(not found|Withdrawn)/, `the window left the screen for the capture: ${states}`);

    // Solved by a click on the toolbar's button, under click-through.
    const answer = await clickSolve(app, 1);

    const [solve] = solves(service);
    const { images } = JSON.parse(solve.body);
    assert.equal(images.length, 1);
    assert.match(images[0], /^data:image\/png;base64,/);
    const picture = await decode(images[0], dir);
    const screen = await sh('xdpyinfo').then((text) => /dimensions:\s+(\d+)x(\d+)/.exec(text).slice(1).map(Number));
    assert.deepEqual([picture.width, picture.height], screen);
    assert.equal(offPattern(picture, 0, 0, screen[0]), 0, 'every pixel outside the tray is the desktop pattern (no toolbar in the picture)');
    assert.match(answer, /solve/);
    assert.ok(service.state.account.remainingCredits < balanceBefore, 'the solve was charged');
    await waitFor('the balance read again', () =>
      service.log().some((entry) => entry.path === '/api/desktop/account' && entry.time > solve.time));
    await app.close();
    app = null;
  });

  test('at scale 1.5, signed in from the keyring: a region chosen with two clicks', async () => {
    // A second launch would hand itself to a first one still running.
    await app?.close();
    service.clearLog();
    app = await launch(APP, { env: { PULSE_SERVER: `unix:${PULSE}/native`, QT_SCALE_FACTOR: '1.5' } });
    await waitFor('the floating toolbar', () =>
      app.evaluate(`document.documentElement.getAttribute('data-float-arranged') === 'true' && !!document.querySelector('.float-capture')`), 30000);
    // Region mode, as the settings would store it; the page reads it when it starts.
    await app.evaluate(`localStorage.setItem('cv-capture-preferences-v1', JSON.stringify({ captureMode: 'region' })), location.reload(), true`);
    await waitFor('the toolbar again', () =>
      app.evaluate(`document.documentElement.getAttribute('data-float-arranged') === 'true' && !!document.querySelector('.float-capture')`), 30000);

    await pressUntil('ctrl+h', async () =>
      (await CDP.List({ host: '127.0.0.1', port: app.port })).some((target) => target.url.endsWith('#capture-region')));
    const overlay = await attach(app, '#capture-region');
    await waitFor('the selection surface', () => overlay.evaluate(`!!document.querySelector('.region-capture-surface')`));
    // Physical pixels of the screen: 300 by 150 between the corners, 200 by 100 CSS pixels.
    for (const [x, y] of [[330, 390], [630, 540]]) {
      await sh('xdotool', 'mousemove', String(x), String(y));
      await sh('xdotool', 'click', '1');
    }
    await waitFor('the queued region', () => app.evaluate(`document.querySelectorAll('.screenshot-thumbnail').length === 1`), 15000);
    await clickSolve(app, 1.5);

    const [solve] = solves(service);
    const [image] = JSON.parse(solve.body).images;
    const picture = await decode(image, dir);
    assert.deepEqual([picture.width, picture.height], [300, 150], 'the selection times the scale');
    const screen = await sh('xdpyinfo').then((text) => Number(/dimensions:\s+(\d+)x/.exec(text)[1]));
    assert.equal(offPattern(picture, 330, 390, screen), 0, 'the pixels under the selection');
  });
});
