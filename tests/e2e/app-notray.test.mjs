// Without a tray host the application cannot start: it says why and exits
// with the fatal start-up code (run.sh runs this file with WITH_X_TRAY=0).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { APP } from './harness.mjs';

test('no tray, no start: a clear message and exit code 101', async () => {
  const result = await new Promise((resolve) => {
    const child = spawn(APP, [], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, output }); });
  });
  assert.equal(result.signal, null);
  assert.equal(result.code, 101);
  assert.match(result.output, /error while running the setup hook: the system tray is not available/);
});
