// The floating overlay in the real application: the product's start-up, shell, commands
// and services with the overlay's test page (tests/overlay_host). The window's frame as the
// window system sees it, at scale 1 and 1.5; a toolbar drag; the global shortcuts through
// real key grabs; click-through over another program's window; a Markdown link through the
// URL opener; a long answer scrolled through without the engine's layout-loop errors.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { findTrayIcon, openedUrls, sh, sleep, waitFor } from './harness.mjs';
import { frameOfSize, launchOverlay, near, pointAt, settledFrame, signIn, toolbarBox, windowUnderPointer } from './overlay.mjs';

for (const scale of [1, 1.5]) {
  describe(`the floating frame at scale ${scale}`, () => {
    let app;
    let win;
    before(async () => {
      ({ app, win } = await launchOverlay({ env: scale === 1 ? {} : { QT_SCALE_FACTOR: String(scale) } }));
      await signIn(app);
    });
    after(async () => { await app?.close(); });

    test('the window holds the toolbar, then the settings panel, then an answer, the toolbar staying put', async () => {
      const bar = await toolbarBox(app);
      // Frameless, 12 pixels around the toolbar.
      let info = await frameOfSize(app, win, Math.round(Math.max(320, bar.width + 24) * scale), Math.round(74 * scale));
      assert.deepEqual([bar.x, bar.y], [12, 12]);
      const start = { x: info.x / scale + bar.x, y: info.y / scale + bar.y };

      await app.evaluate('window.__overlay.set({ settingsOpen: true }), true');
      // The settings home: 288 × 300 below the toolbar.
      info = await frameOfSize(app, win, Math.round(Math.max(320, Math.max(bar.width, 288) + 24) * scale),
        Math.round((50 + 12 + 300 + 24) * scale));
      const withSettings = await toolbarBox(app);
      near(info.x / scale + withSettings.x, start.x, 'toolbar x');
      near(info.y / scale + withSettings.y, start.y, 'toolbar y');

      await app.evaluate(`window.__overlay.set({ settingsOpen: false, answer: '**An answer** with [a link](https://example.com/docs)' }), true`);
      // The live answer: 728 × 478 (the window width 760 less 32) below the toolbar.
      info = await frameOfSize(app, win, Math.round((728 + 24) * scale), Math.round((50 + 12 + 478 + 24) * scale));
      const withAnswer = await toolbarBox(app);
      near(info.x / scale + withAnswer.x, start.x, 'toolbar x with the answer');
      near(info.y / scale + withAnswer.y, start.y, 'toolbar y with the answer');
      const surface = await app.evaluate(`(() => {
        const r = document.querySelector('.float-answer-surface').getBoundingClientRect();
        return [r.left, r.top, r.width, r.height];
      })()`);
      assert.deepEqual(surface, [12, 74, 728, 478]);
      // Floating above the others, and every step of the window mode succeeded.
      assert.deepEqual(await app.evaluate('window.__overlay.modeErrors'), []);
      assert.deepEqual(await app.invoke('plugin:window|is_always_on_top'), { ok: true, value: true });
    });
  });
}

describe('the overlay at scale 1', () => {
  let app;
  let win;
  before(async () => {
    ({ app, win } = await launchOverlay());
    await signIn(app);
  });
  after(async () => { await app?.close(); });

  test('a toolbar dragged away stays where it was dropped when the settings open', async () => {
    let info = await settledFrame(app, win);
    const bar = await toolbarBox(app);
    // A press on the toolbar's empty edge, left of its first button.
    const from = [info.x + bar.x + 4, info.y + bar.y + 25];
    await pointAt(from[0], from[1]);
    await app.evaluate(`window.__pressed = false; window.addEventListener('pointerdown', () => { window.__pressed = true; }, { once: true }); true`);
    await sh('xdotool', 'mousedown', '1');
    let dragged;
    try {
      // The window manager moves the window once it has taken the pointer, after the page asked
      // for the drag: wait for that, and for each step, so the release comes after the move.
      await waitFor('the press in the page', () => app.evaluate('window.__pressed'));
      await sleep(300);
      for (let step = 1; step <= 5; step += 1) {
        await sh('xdotool', 'mousemove', String(from[0] + step * 30), String(from[1] + step * 20));
        dragged = await waitFor(`the window at step ${step}`, async () => {
          const now = await win.info();
          return now.x === info.x + step * 30 && now.y === info.y + step * 20 && now;
        });
      }
    } finally {
      await sh('xdotool', 'mouseup', '1');
    }
    // Released: moving the pointer moves the window no more.
    await sh('xdotool', 'mousemove', String(from[0] + 300), String(from[1] + 300));
    await sleep(300);
    assert.equal((await win.info()).x, dragged.x);
    const droppedX = dragged.x + bar.x;
    await app.evaluate('window.__overlay.set({ settingsOpen: true }), true');
    info = await settledFrame(app, win);
    near(info.x + (await toolbarBox(app)).x, droppedX, 'toolbar x after the settings opened');
    await app.evaluate('window.__overlay.set({ settingsOpen: false }), true');
    await settledFrame(app, win);
  });

  test('a click on the toolbar\'s empty space moves nothing and leaves the keyboard alone', async () => {
    const info = await settledFrame(app, win);
    const bar = await toolbarBox(app);
    await pointAt(info.x + bar.x + 4, info.y + bar.y + 25);
    await sh('xdotool', 'click', '1');
    await sleep(300);
    // A move begun after the release would follow the pointer and keep the keyboard.
    await sh('xdotool', 'mousemove_relative', '--', '80', '60');
    await sleep(300);
    const after = await win.info();
    assert.deepEqual([after.x, after.y], [info.x, info.y]);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('hidden by its shortcut', async () => !(await win.info()).mapped);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('shown again', async () => (await win.info()).mapped);
  });

  test('global shortcuts: hide and show at the same place, with NumLock too; move by 24 pixels', async () => {
    const start = await settledFrame(app, win);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('hidden', async () => !(await win.info()).mapped);
    await sh('xdotool', 'key', 'ctrl+b');
    const shown = await waitFor('shown', async () => {
      const i = await win.info();
      return i.mapped && i;
    });
    assert.deepEqual([shown.x, shown.y], [start.x, start.y]);

    await sh('xdotool', 'key', 'Num_Lock');
    try {
      await sh('xdotool', 'key', 'ctrl+Right');
      await waitFor('moved right', async () => (await win.info()).x === start.x + 24);
      await sh('xdotool', 'key', 'ctrl+Left');
      await waitFor('moved back', async () => (await win.info()).x === start.x);
    } finally {
      await sh('xdotool', 'key', 'Num_Lock');
    }
  });

  test('a shortcut held for a second acts once', async () => {
    await settledFrame(app, win);
    const states = [];
    await sh('xdotool', 'keydown', 'ctrl+b');
    try {
      for (let i = 0; i < 10; i += 1) {
        states.push((await win.info()).mapped);
        await sleep(100);
      }
    } finally {
      await sh('xdotool', 'keyup', 'ctrl+b');
    }
    await sleep(200);
    states.push((await win.info()).mapped);
    const changes = states.filter((mapped, i) => i > 0 && mapped !== states[i - 1]).length;
    assert.ok(changes <= 1 && states.at(-1) === false, `mapped while held: ${states.join(' ')}`);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('shown again', async () => (await win.info()).mapped);
  });

  test('a clicked https link reaches the URL opener and the page stays', async () => {
    await app.evaluate(`window.__marker = 'still here'; window.__overlay.set({ answer: 'Read [the docs](https://example.com/docs?a=1).' }), true`);
    await waitFor('the link', () => app.evaluate(`!!document.querySelector('.float-answer-scroll a')`));
    const info = await settledFrame(app, win);
    // The window may not take the mouse through click-through: the link is a hit region.
    const link = await app.evaluate(`(() => {
      const r = document.querySelector('.float-answer-scroll a').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    await pointAt(info.x + link.x, info.y + link.y);
    await sh('xdotool', 'click', '1');
    await waitFor('the opener', () => openedUrls(app).length > 0);
    assert.deepEqual(openedUrls(app), ['https://example.com/docs?a=1']);
    assert.equal(await app.evaluate('window.__marker'), 'still here');
    assert.match(await app.evaluate('location.href'), /^cvn:\/\/app\//);
  });

  test('a long answer scrolled from end to end logs no layout-loop error and keeps its height', async () => {
    const blocks = Array.from({ length: 30 }, (_, i) => [
      `## Point ${i}`,
      `A paragraph of point ${i} that explains the trade-off in plain words. `.repeat(1 + (i % 4)),
      `- first of ${i}\n- second of ${i}`,
      '| case | cost |\n| --- | --- |\n| hit | 1 ms |',
    ].join('\n\n'));
    await app.evaluate(`window.__overlay.set({ answer: ${JSON.stringify(blocks.join('\n\n'))} }), true`);
    await waitFor('the answer', () => app.evaluate(`document.querySelectorAll('.float-answer-markdown > h2').length === 30`));
    await settledFrame(app, win);
    const pass = await app.evaluate(`(async () => {
      const errors = [];
      const onError = (event) => errors.push(event.message);
      window.addEventListener('error', onError);
      const box = document.querySelector('.float-answer-scroll');
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // The engine lays out blocks that come into view a few frames later: wait until the
      // answer's height has stood for ten frames.
      const settled = async () => {
        for (let still = 0, last = -1, frames = 0; still < 10 && frames < 120; frames += 1) {
          await frame();
          still = box.scrollHeight === last ? still + 1 : 0;
          last = box.scrollHeight;
        }
        return box.scrollHeight;
      };
      box.scrollTop = 0;
      await settled();
      while (box.scrollTop < box.scrollHeight - box.clientHeight) {
        box.scrollTop += box.clientHeight;
        await settled();
      }
      const atEnd = box.scrollHeight;
      box.scrollTop = 0;
      const atTop = await settled();
      window.removeEventListener('error', onError);
      return { errors, atEnd, atTop };
    })()`);
    assert.deepEqual(pass.errors, []);
    // Blocks out of view keep their sizes: the answer is as long seen from its top as from its
    // end.
    assert.equal(pass.atTop, pass.atEnd);
    assert.doesNotMatch(app.output, /ResizeObserver/);
  });
});

describe('click-through over another program', () => {
  let app;
  let win;
  let under;
  let underId;
  let underOutput = '';
  const presses = () => (underOutput.match(/^ButtonPress/gm) || []).length;

  before(async () => {
    under = spawn('xev', ['-geometry', '1920x1080+0+0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    under.stdout.on('data', (d) => { underOutput += d; });
    await waitFor('the window below', async () =>
      (await sh('xdotool', 'search', '--name', '^Event Tester$').catch(() => '')).split('\n').filter(Boolean)[0]);
    await sh('xdotool', 'mousemove', '5', '1000');
    underId = await waitFor('it under the pointer', windowUnderPointer);
    ({ app, win } = await launchOverlay());
    await signIn(app);
    await app.evaluate(`window.__overlay.set({ answer: 'Some text of an answer. '.repeat(40) }), true`);
  });
  after(async () => {
    await app?.close();
    under?.kill();
  });

  test('a click on the toolbar reaches the page, one on the answer text the window below', async () => {
    const info = await settledFrame(app, win);
    assert.equal(await app.evaluate('window.__overlay.floating().passthrough'), true);
    const capture = await app.evaluate(`(() => {
      const r = document.querySelector('.float-capture').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    const text = { x: 400, y: 300 };
    const at = (point) => [String(Math.round(info.x + point.x)), String(Math.round(info.y + point.y))];

    await sh('xdotool', 'mousemove', ...at(text));
    await waitFor('the window below under the answer', async () => (await windowUnderPointer()) === underId);
    const before = presses();
    await sh('xdotool', 'click', '1');
    await waitFor('the press below', () => presses() === before + 1);

    await sh('xdotool', 'mousemove', ...at(capture));
    await waitFor('the overlay under the toolbar', async () => (await windowUnderPointer()) !== underId);
    await sh('xdotool', 'click', '1');
    await waitFor('the capture action', () => app.evaluate(`window.__overlay.actions.includes('capture')`));
    assert.equal(presses(), before + 1);
  });

  test('the tray\'s "open" turns click-through off in the page, and the pass shortcut on again', async () => {
    const info = await settledFrame(app, win);
    const icon = await findTrayIcon(app.child.pid);
    await sh('xdotool', 'mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '1');
    await waitFor('click-through off', () => app.evaluate('window.__overlay.floating().passthrough === false'));
    await sh('xdotool', 'mousemove', String(info.x + 400), String(info.y + 300));
    await waitFor('the overlay takes the mouse', async () => (await windowUnderPointer()) !== underId);

    await sh('xdotool', 'key', 'ctrl+shift+p');
    await waitFor('click-through on', () => app.evaluate('window.__overlay.floating().passthrough === true'));
    await sh('xdotool', 'mousemove', String(info.x + 401), String(info.y + 301));
    await waitFor('the window below again', async () => (await windowUnderPointer()) === underId);
  });
});
