// The window service tells listening pages when the screens change: a panel that reserves
// space at the bottom of the screen shrinks the work area, and the page hears
// "cvn://screen-changed" (the floating overlay then arranges itself inside the new area).
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP, launch, waitFor } from './harness.mjs';

let app;
let panel;
before(async () => {
  app = await launch(APP);
});
after(async () => {
  panel?.kill();
  await app?.close();
});

test('a work area that shrinks reaches the listening page', async () => {
  await app.evaluate(`window.__screens = []; window.__CVN_HOST__.listen('cvn://screen-changed', (p) => window.__screens.push(p)); true`);
  const before = await app.invoke('plugin:window|current_monitor');
  // The page's listen reaches the host before the panel appears.
  await new Promise((resolve) => setTimeout(resolve, 300));
  panel = spawn('trayer', ['--edge', 'bottom', '--align', 'left', '--widthtype', 'pixel', '--width', '200',
    '--height', '40', '--SetDockType', 'true', '--SetPartialStrut', 'true'], { stdio: 'ignore' });
  await waitFor('the event', () => app.evaluate('window.__screens.length > 0'));
  assert.deepEqual(await app.evaluate('window.__screens[0]'), null);
  const after = await app.invoke('plugin:window|current_monitor');
  assert.equal(after.value.workArea.size.height, before.value.workArea.size.height - 40);
});
