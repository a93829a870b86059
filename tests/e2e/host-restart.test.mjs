// "plugin:process|restart": the process ends with 0 and a new one takes over
// as the single instance (a later launch hands over to it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { TEST_HOST, launch, sh, waitFor } from './harness.mjs';

test('restart starts a new instance that answers later launches', async () => {
  const app = await launch(TEST_HOST);
  let restartedPid = null;
  try {
    // Asked after the evaluation has answered: a DevTools call still open when the process ends
    // may never settle.
    await app.evaluate(`setTimeout(() => window.__CVN_HOST__.invoke('plugin:process|restart'), 50); true`);
    assert.deepEqual(await app.exitWithin(30000), { code: 0, signal: null });
    // The new process shows its own window "main" (its debugging port is
    // still held by the old engine's helpers for a moment, so look on X).
    restartedPid = await waitFor('the restarted window', async () => {
      const ids = (await sh('xdotool', 'search', '--name', '^Corvane$').catch(() => '')).split('\n').filter(Boolean);
      for (const id of ids) {
        const pid = Number((await sh('xdotool', 'getwindowpid', id)).trim());
        if (pid && pid !== app.child.pid) return pid;
      }
      return null;
    }, 30000, 200);
    const second = await new Promise((resolve) => {
      const child = spawn(TEST_HOST, [], { stdio: 'ignore' });
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
    });
    assert.deepEqual(second, { code: 0, signal: null }, 'the later launch did not hand over');
    process.kill(restartedPid, 0);  // still running
  } finally {
    await app.close();
    if (restartedPid) try { process.kill(restartedPid, 'SIGTERM'); } catch {}
  }
});
