// The floating overlay in the real application: the product's start-up, shell, commands
// and services with the overlay's test page (tests/overlay_host). The window's frame as the
// window system sees it, at scale 1 and 1.5; a toolbar drag; the global shortcuts through
// real key grabs; a Markdown link through the URL opener.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openedUrls, sh, sleep, waitFor, windowInfo } from './harness.mjs';
import { frameOfSize, launchOverlay, near, settledFrame, signIn, toolbarBox } from './overlay.mjs';

for (const scale of [1, 1.5]) {
  describe(`the floating frame at scale ${scale}`, () => {
    let app;
    let wid;
    before(async () => {
      ({ app, wid } = await launchOverlay({ env: scale === 1 ? {} : { QT_SCALE_FACTOR: String(scale) } }));
      await signIn(app);
    });
    after(async () => { await app?.close(); });

    test('the window holds the toolbar, then the settings panel, then an answer, the toolbar staying put', async () => {
      const bar = await toolbarBox(app);
      // Frameless, 12 pixels around the toolbar.
      let info = await frameOfSize(app, wid, Math.round(Math.max(320, bar.width + 24) * scale), Math.round(74 * scale));
      assert.deepEqual([bar.x, bar.y], [12, 12]);
      const start = { x: info.x / scale + bar.x, y: info.y / scale + bar.y };

      await app.evaluate('window.__overlay.set({ settingsOpen: true }), true');
      // The settings home: 288 × 300 below the toolbar.
      info = await frameOfSize(app, wid, Math.round(Math.max(320, Math.max(bar.width, 288) + 24) * scale),
        Math.round((50 + 12 + 300 + 24) * scale));
      const withSettings = await toolbarBox(app);
      near(info.x / scale + withSettings.x, start.x, 'toolbar x');
      near(info.y / scale + withSettings.y, start.y, 'toolbar y');

      await app.evaluate(`window.__overlay.set({ settingsOpen: false, answer: '**An answer** with [a link](https://example.com/docs)' }), true`);
      // The live answer: 728 × 478 (the window width 760 less 32) below the toolbar.
      info = await frameOfSize(app, wid, Math.round((728 + 24) * scale), Math.round((50 + 12 + 478 + 24) * scale));
      const withAnswer = await toolbarBox(app);
      near(info.x / scale + withAnswer.x, start.x, 'toolbar x with the answer');
      near(info.y / scale + withAnswer.y, start.y, 'toolbar y with the answer');
      const surface = await app.evaluate(`(() => {
        const r = document.querySelector('.float-answer-surface').getBoundingClientRect();
        return [r.left, r.top, r.width, r.height];
      })()`);
      assert.deepEqual(surface, [12, 74, 728, 478]);
    });
  });
}

describe('the overlay at scale 1', () => {
  let app;
  let wid;
  before(async () => {
    ({ app, wid } = await launchOverlay());
    await signIn(app);
  });
  after(async () => { await app?.close(); });

  test('a toolbar dragged away stays where it was dropped when the settings open', async () => {
    let info = await settledFrame(app, wid);
    const bar = await toolbarBox(app);
    // A press on the toolbar's empty edge, left of its first button.
    const from = [info.x + bar.x + 4, info.y + bar.y + 25];
    await sh('xdotool', 'mousemove', String(from[0]), String(from[1]));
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
          const now = await windowInfo(wid);
          return now.x === info.x + step * 30 && now.y === info.y + step * 20 && now;
        });
      }
    } finally {
      await sh('xdotool', 'mouseup', '1');
    }
    // Released: moving the pointer moves the window no more.
    await sh('xdotool', 'mousemove', String(from[0] + 300), String(from[1] + 300));
    await sleep(300);
    assert.equal((await windowInfo(wid)).x, dragged.x);
    const droppedX = dragged.x + bar.x;
    await app.evaluate('window.__overlay.set({ settingsOpen: true }), true');
    info = await settledFrame(app, wid);
    near(info.x + (await toolbarBox(app)).x, droppedX, 'toolbar x after the settings opened');
    await app.evaluate('window.__overlay.set({ settingsOpen: false }), true');
    await settledFrame(app, wid);
  });

  test('global shortcuts: hide and show at the same place, with NumLock too; move by 24 pixels', async () => {
    const start = await settledFrame(app, wid);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('hidden', async () => !(await windowInfo(wid)).mapped);
    await sh('xdotool', 'key', 'ctrl+b');
    const shown = await waitFor('shown', async () => {
      const i = await windowInfo(wid);
      return i.mapped && i;
    });
    assert.deepEqual([shown.x, shown.y], [start.x, start.y]);

    await sh('xdotool', 'key', 'Num_Lock');
    try {
      await sh('xdotool', 'key', 'ctrl+Right');
      await waitFor('moved right', async () => (await windowInfo(wid)).x === start.x + 24);
      await sh('xdotool', 'key', 'ctrl+Left');
      await waitFor('moved back', async () => (await windowInfo(wid)).x === start.x);
    } finally {
      await sh('xdotool', 'key', 'Num_Lock');
    }
  });

  test('a shortcut held for a second acts once', async () => {
    await settledFrame(app, wid);
    const states = [];
    await sh('xdotool', 'keydown', 'ctrl+b');
    try {
      for (let i = 0; i < 10; i += 1) {
        states.push((await windowInfo(wid)).mapped);
        await sleep(100);
      }
    } finally {
      await sh('xdotool', 'keyup', 'ctrl+b');
    }
    await sleep(200);
    states.push((await windowInfo(wid)).mapped);
    const changes = states.filter((mapped, i) => i > 0 && mapped !== states[i - 1]).length;
    assert.ok(changes <= 1 && states.at(-1) === false, `mapped while held: ${states.join(' ')}`);
    await sh('xdotool', 'key', 'ctrl+b');
    await waitFor('shown again', async () => (await windowInfo(wid)).mapped);
  });

  test('a clicked https link reaches the URL opener and the page stays', async () => {
    await app.evaluate(`window.__marker = 'still here'; window.__overlay.set({ answer: 'Read [the docs](https://example.com/docs?a=1).' }), true`);
    await waitFor('the link', () => app.evaluate(`!!document.querySelector('.float-answer-scroll a')`));
    const info = await settledFrame(app, wid);
    // The window may not take the mouse through click-through: the link is a hit region.
    const link = await app.evaluate(`(() => {
      const r = document.querySelector('.float-answer-scroll a').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    await sh('xdotool', 'mousemove', String(Math.round(info.x + link.x)), String(Math.round(info.y + link.y)), 'click', '1');
    await waitFor('the opener', () => openedUrls(app).length > 0);
    assert.deepEqual(openedUrls(app), ['https://example.com/docs?a=1']);
    assert.equal(await app.evaluate('window.__marker'), 'still here');
    assert.match(await app.evaluate('location.href'), /^cvn:\/\/app\//);
  });
});
