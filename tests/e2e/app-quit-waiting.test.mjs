// Quitting while blocking work waits on a peer that does not answer: a
// sign-in poll the service holds open, and a pick whose desktop portal keeps
// its answer for longer than the shutdown waits. The shutdown ends both, so
// nothing still runs when the application goes; with AddressSanitizer
// (./dev test builds it) a thread that outlived what it uses shows as a report.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, ROOT, launch, quit, waitFor } from './harness.mjs';

const BUILD = path.resolve(ROOT, process.env.CORVANE_TEST_BUILD || 'build-test');
const asan = process.env.CVN_E2E_ASAN_APP || path.join(ROOT, 'build-asan/corvane-desktop');
const runs = [APP, ...(process.env.CVN_E2E_ASAN_APP || existsSync(asan) ? [asan] : [])];
const label = (binary) => (binary === asan ? ' (AddressSanitizer)' : '');
const launchOf = (binary) => launch(binary, {
  // Leaks are not the question, nor the web engine's own sized-delete quirk.
  env: binary === asan ? { ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0' } : {},
});

async function quitsCleanly(app) {
  assert.deepEqual(await quit(app), { code: 0, signal: null }, app.output.slice(-3000));
  assert.doesNotMatch(app.output, /blocking work still runs at shutdown/, 'the shutdown ended the waiting work');
  assert.doesNotMatch(app.output, /AddressSanitizer/);
}

describe('quitting while the service holds a sign-in poll open', () => {
  let service;
  before(async () => {
    // The test build's API origin is http://127.0.0.1:3000.
    service = await startFakeService({ port: 3000 });
  });
  after(async () => { await service?.close(); });

  for (const binary of runs) {
    test(`ends with 0 and the request ends with it${label(binary)}`, async () => {
      service.reset();
      service.setRoute('POST', '/api/desktop/auth/token', { hold: 'poll' });
      const app = await launchOf(binary);
      try {
        await app.evaluate(`window.__CVN_HOST__.invoke('poll_desktop_auth', { deviceCode: 'held' }).catch(() => {}); true`);
        await service.waitForRequest((entry) => entry.path === '/api/desktop/auth/token', 20000);
        await quitsCleanly(app);
        await waitFor('the application hanging up on the held poll', () =>
          service.log().find((entry) => entry.path === '/api/desktop/auth/token')?.aborted);
      } finally {
        await app.close();
      }
    });
  }
});

describe('quitting while a desktop portal keeps its answer', () => {
  let portal;
  let questions = 0;
  before(async () => {
    // Answers the file chooser's version a minute late: far past the shutdown's wait.
    portal = spawn(path.join(BUILD, 'cvn_file_chooser_stand_in'), ['--version-delay-ms', '60000'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    portal.stdout.on('data', (d) => {
      out += d;
      questions = out.split('\n').filter((line) => line === 'version question').length;
    });
    await waitFor('the stand-in portal', () => out.includes('ready\n'), 20000);
  });
  after(() => { portal?.kill(); });

  for (const binary of runs) {
    test(`ends with 0 while a pick waits for it${label(binary)}`, async () => {
      const asked = questions;
      const app = await launchOf(binary);
      try {
        await app.evaluate(`window.__CVN_HOST__.invoke('pick_import_documents', { folder: false }).catch(() => {}); true`);
        await waitFor('the pick asking the portal', () => questions > asked, 20000);
        await quitsCleanly(app);
      } finally {
        await app.close();
      }
    });
  }
});
