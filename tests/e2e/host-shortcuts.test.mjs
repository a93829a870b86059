// Global shortcuts from the page through the real bridge (the framework's test host), with keys
// sent through XTEST by xdotool as a keyboard would send them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { ROOT, TEST_HOST, findWindow, launch, sh, sleep, waitFor } from './harness.mjs';

const BUILD = path.resolve(ROOT, process.env.CORVANE_TEST_BUILD || 'build-test');
const GRAB_HOLDER = path.join(BUILD, 'cvn_x11_grab_holder');

let app;

// The X server's time now: the time of a property change on another client's window `wid`, as
// xev reports it (a change on the root window would reach the application too).
async function serverTime(wid) {
  const xev = spawn('xev', ['-id', wid, '-event', 'property'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  xev.stdout.on('data', (d) => { out += d; });
  try {
    return await waitFor('the server time', async () => {
      await sh('xprop', '-id', wid, '-f', 'CVN_TIME_PROBE', '8s', '-set', 'CVN_TIME_PROBE', String(Date.now()));
      const m = /CVN_TIME_PROBE[\s\S]*?time (\d+)|time (\d+)[\s\S]*?CVN_TIME_PROBE/.exec(out);
      return m && Number(m[1] ?? m[2]);
    }, 5000);
  } finally {
    xev.kill();
  }
}

// The page's helpers: every event of every registration lands in window.__events.
const PAGE_HELPERS = `
  window.__events = [];
  window.__register = (shortcut, onPressed) => window.__CVN_HOST__.invoke('plugin:global-shortcut|register', {
    shortcuts: [shortcut],
    handler: window.__CVN_HOST__.channel((e) => {
      window.__events.push(e);
      if (e.state === 'Pressed' && onPressed) onPressed(e);
    }),
  }).then(() => 'ok', (error) => error);
  window.__unregister = (shortcuts) => window.__CVN_HOST__.invoke('plugin:global-shortcut|unregister', { shortcuts })
    .then(() => 'ok', (error) => error);
  true`;

before(async () => {
  app = await launch(TEST_HOST);
  await app.evaluate(PAGE_HELPERS);
});

after(async () => {
  await app?.close();
  await sh('setxkbmap', 'us').catch(() => {});
});

const register = (shortcut) => app.evaluate(`window.__register(${JSON.stringify(shortcut)})`);
const unregister = (shortcuts) => app.evaluate(`window.__unregister(${JSON.stringify(shortcuts)})`);
const events = () => app.evaluate('window.__events.splice(0)');
const xdotool = (...args) => sh('xdotool', ...args);

// Types, then waits until `count` events arrived and a little longer for any that should not.
async function typed(count, ...args) {
  await xdotool(...args);
  const seen = [];
  await waitFor(`${count} shortcut events`, async () => {
    seen.push(...(await events()));
    return seen.length >= count;
  }, 5000).catch(() => {});
  await sleep(300);
  seen.push(...(await events()));
  return seen;
}

test('a held accelerator fires Pressed then Released once, lock keys on or off', async () => {
  assert.equal(await register('CommandOrControl+Shift+K'), 'ok');
  const held = await typed(2, 'keydown', 'ctrl+shift+k', 'sleep', '1', 'keyup', 'k', 'keyup', 'shift', 'keyup', 'ctrl');
  assert.equal(held.length, 2, JSON.stringify(held));
  assert.deepEqual(held.map((e) => [e.shortcut, e.state]), [
    ['CommandOrControl+Shift+K', 'Pressed'],
    ['CommandOrControl+Shift+K', 'Released'],
  ]);
  assert.equal(typeof held[0].id, 'number');
  assert.equal(held[0].id, held[1].id);

  await xdotool('key', 'Num_Lock');
  const numLock = await typed(2, 'key', 'ctrl+shift+k');
  await xdotool('key', 'Num_Lock', 'key', 'Caps_Lock');
  const capsLock = await typed(2, 'key', 'ctrl+shift+k');
  await xdotool('key', 'Caps_Lock');
  assert.equal(numLock.length, 2, 'with NumLock on');
  assert.equal(capsLock.length, 2, 'with CapsLock on');
  assert.equal(await unregister(['CommandOrControl+Shift+K']), 'ok');
});

test('keys are physical: under a French layout Ctrl+Q is still the key a US keyboard labels Q', async () => {
  assert.equal(await register('CommandOrControl+Q'), 'ok');
  await sh('setxkbmap', 'fr');
  try {
    await sleep(300);  // the mapping change renews the grabs
    // There that key types "a".
    const fired = await typed(2, 'key', 'ctrl+a');
    assert.deepEqual(fired.map((e) => e.state), ['Pressed', 'Released']);
    assert.equal(fired[0].shortcut, 'CommandOrControl+Q');
    assert.deepEqual(await typed(0, 'key', 'ctrl+q'), [], 'the key labelled Q in French is another key');
  } finally {
    await sh('setxkbmap', 'us');
    await unregister(['CommandOrControl+Q']);
  }
});

test('the same accelerator twice is "already registered"; unregister is idempotent and silences it', async () => {
  assert.equal(await register('CommandOrControl+Shift+J'), 'ok');
  assert.equal(await register('CommandOrControl+Shift+J'), 'already registered');
  assert.equal(await register('Shift+Control+J'), 'already registered', 'the same keys in other words');
  assert.equal(await unregister(['CommandOrControl+Shift+J', 'Alt+F7']), 'ok');
  assert.equal(await unregister(['CommandOrControl+Shift+J']), 'ok');
  assert.deepEqual(await typed(0, 'key', 'ctrl+shift+j'), []);
  // Free again, on the server too.
  assert.equal(await register('Shift+Control+J'), 'ok');
  assert.equal((await typed(2, 'key', 'ctrl+shift+j'))[0].shortcut, 'Shift+Control+J');
  await unregister(['Shift+Control+J']);
});

test('a grab another client holds is refused, and registers nothing', async () => {
  const holder = spawn(GRAB_HOLDER, ['CommandOrControl+Alt+G'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.on('data', (d) => String(d).includes('held') && resolve());
      holder.on('exit', (code) => reject(new Error(`the grab holder ended with ${code}`)));
    });
    const refused = await register('CommandOrControl+Alt+G');
    assert.equal(refused, 'CommandOrControl+Alt+G: the key combination is taken by another application');
    assert.equal(await unregister(['CommandOrControl+Alt+G']), 'ok');
    // A list with a held one registers none of the others either.
    const list = await app.evaluate(`window.__CVN_HOST__.invoke('plugin:global-shortcut|register', {
      shortcuts: ['CommandOrControl+Alt+H', 'CommandOrControl+Alt+G'], handler: window.__CVN_HOST__.channel(() => {}),
    }).then(() => 'ok', (e) => e)`);
    assert.equal(list, 'CommandOrControl+Alt+G: the key combination is taken by another application');
    assert.equal(await register('CommandOrControl+Alt+H'), 'ok', 'the free one of the list stayed registered');
    assert.deepEqual((await typed(2, 'key', 'ctrl+alt+h')).map((e) => e.state), ['Pressed', 'Released']);
    await unregister(['CommandOrControl+Alt+H']);
  } finally {
    holder.stdin.end();
    await new Promise((resolve) => holder.on('exit', resolve));
  }
  // Nothing of the refused call stayed: it registers now.
  assert.equal(await register('CommandOrControl+Alt+G'), 'ok');
  await unregister(['CommandOrControl+Alt+G']);
});

test('malformed accelerators and arguments are refused with the grammar', async () => {
  for (const [text, fault] of [
    ['H', 'the key "H" needs a modifier'],
    ['Ctrl+H', 'unknown modifier "Ctrl"'],
    ['CommandOrControl+h', 'unknown key "h"'],
    ['CommandOrControl+Shift+Shift+H', 'the modifier "Shift" appears twice'],
    ['', 'an empty part'],
  ]) {
    const error = await register(text);
    assert.ok(error.startsWith(`invalid accelerator "${text}": ${fault}; an accelerator is`), error);
  }
  const invalid = (args) => app.evaluate(`window.__CVN_HOST__.invoke('plugin:global-shortcut|register', ${args})
    .then(() => 'ok', (e) => e)`);
  assert.match(await invalid(`{ shortcuts: 'CommandOrControl+H', handler: window.__CVN_HOST__.channel(() => {}) }`),
    /invalid args `shortcuts` for command `register`/);
  assert.match(await invalid(`{ shortcuts: [7], handler: window.__CVN_HOST__.channel(() => {}) }`),
    /invalid args `shortcuts`/);
  assert.match(await invalid(`{ shortcuts: ['CommandOrControl+H'] }`), /invalid args `handler`.*Channel/);
  // A list with one bad entry registers none of them.
  assert.match(await invalid(`{ shortcuts: ['CommandOrControl+Shift+U', 'Nope+U'], handler: window.__CVN_HOST__.channel(() => {}) }`),
    /unknown modifier "Nope"/);
  assert.equal(await register('CommandOrControl+Shift+U'), 'ok');
  await unregister(['CommandOrControl+Shift+U']);
});

test('a window focused in answer to a shortcut carries the key\'s time and takes the focus', async () => {
  const wid = await findWindow(app.child.pid);
  const other = spawn('xmessage', ['-name', 'cvn-other', 'another application'], { stdio: 'ignore' });
  try {
    const otherId = await waitFor('the other window', async () =>
      (await sh('xdotool', 'search', '--classname', '^cvn-other$').catch(() => '')).split('\n').filter(Boolean)[0]);
    await waitFor('the other window to have the focus', async () => {
      await sh('xdotool', 'windowactivate', otherId).catch(() => {});
      return (await sh('xdotool', 'getactivewindow')).trim() === otherId;
    });
    await app.evaluate(`window.__register('CommandOrControl+Shift+F', () => {
      window.__CVN_HOST__.invoke('plugin:window|show').then(() => window.__CVN_HOST__.invoke('plugin:window|set_focus'));
    })`);
    // Window managers grant the focus to a window whose user time is the latest user action
    // (openbox grants activations anyway, so the time is read back).
    const before = await serverTime(otherId);
    await xdotool('key', 'ctrl+shift+f');
    await waitFor('the page window to have the focus', async () =>
      (await sh('xdotool', 'getactivewindow')).trim() === wid, 5000);
    const userTime = Number(/= (\d+)/.exec(await sh('xprop', '-id', wid, '_NET_WM_USER_TIME'))?.[1]);
    assert.ok(userTime >= before, `the window's user time ${userTime} is older than the key press (after ${before})`);
  } finally {
    other.kill();
    await unregister(['CommandOrControl+Shift+F']);
  }
});

test('a reload drops the page\'s shortcuts; the new page registers them again', async () => {
  assert.equal(await register('CommandOrControl+Shift+R'), 'ok');
  await app.client.Page.reload();
  await waitFor('the new page', () => app.evaluate(`!!window.__CVN_HOST__ && document.readyState === 'complete' && !window.__events`));
  await app.evaluate(PAGE_HELPERS);
  assert.equal(await register('CommandOrControl+Shift+R'), 'ok');
  const fired = await typed(2, 'key', 'ctrl+shift+r');
  assert.deepEqual(fired.map((e) => e.state), ['Pressed', 'Released']);
  await unregister(['CommandOrControl+Shift+R']);
});
