// needs: display 1024x768
// Signed out on a small screen: the framed window of 1,180 × 760 is cut to the work area
// (its height less 32 for the title bar) and placed inside it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, xprop } from './harness.mjs';
import { frameOfSize, launchOverlay } from './overlay.mjs';

let app;
let win;
before(async () => {
  ({ app, win } = await launchOverlay());
});
after(async () => { await app?.close(); });

test('the framed window fits the work area of a 1024 × 768 screen', async () => {
  const monitor = (await app.invoke('plugin:window|current_monitor')).value;
  assert.deepEqual(monitor.size, { width: 1024, height: 768 });
  const area = monitor.workArea;
  const info = await frameOfSize(app, win, Math.min(1180, area.size.width), Math.min(760, area.size.height - 32));
  // Decorated by the window manager, and inside the screen.
  const extents = await waitFor('the frame', async () => {
    const text = await xprop(await win.id(), '_NET_FRAME_EXTENTS');
    const values = text.includes('=') ? text.split('=')[1].split(',').map(Number) : [];
    return values.length === 4 && values.some((v) => v > 0) && values;
  });
  // The frame's top left corner is in the work area (the 32 pixels kept free are the
  // allowance for the title bar, whatever the window manager draws).
  assert.ok(info.x - extents[0] >= area.position.x - 1 && info.y - extents[2] >= area.position.y - 1, JSON.stringify([info, extents]));
  assert.equal((await win.info()).mapped, true);
});
