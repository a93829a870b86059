// needs: pulse
// Quitting while work waits on a peer that does not answer: a sign-in poll
// the service holds open, and a pick whose desktop portal keeps its answer
// for longer than the shutdown waits; the shutdown ends both, so nothing
// still runs when the application goes. And a capture start that stops its
// session and then waits on a sound server that stopped answering, which
// the shutdown cannot end: the application ends all the same. With
// AddressSanitizer (./dev test builds it) a thread that outlived what it
// uses shows as a report.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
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

// The private server of tests/support/with-pulse.sh: the pulseaudio process
// whose native socket lies in CVN_PULSE_DIR.
function pulseServerPid() {
  const socket = `socket=${process.env.CVN_PULSE_DIR}/native`;
  for (const name of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${name}/cmdline`, 'latin1');
    } catch {
      continue;  // gone meanwhile
    }
    if (path.basename(cmdline.split('\0')[0]) === 'pulseaudio' && cmdline.includes(socket)) return Number(name);
  }
  return 0;
}

describe('quitting while a capture start waits on a sound server that stopped answering',
  { skip: !process.env.CVN_PULSE_DIR && 'needs tests/support/with-pulse.sh' }, () => {
    for (const binary of runs) {
      test(`ends with 0 all the same${label(binary)}`, async () => {
        const server = pulseServerPid();
        assert.ok(server > 0, 'the private sound server');
        const app = await launchOf(binary);
        try {
          // A session on the live server. The page stops the device as it
          // mounts (signed out, nothing records); a session that stop ends,
          // or a start it cancels, is started again.
          await waitFor('the page mounted', () => app.evaluate(`document.getElementById('root').childElementCount > 0`));
          assert.equal(await app.evaluate(`(async () => {
            const host = window.__CVN_HOST__;
            for (let attempt = 0; attempt < 5; attempt += 1) {
              let heard;
              const first = new Promise((resolve) => { heard = resolve; });
              window.__cvnFirst = [];
              const onEvent = host.channel((event) => {
                window.__cvnFirst.push(event.kind);
                if (event.kind === 'pcm' || event.kind === 'stopped') heard(event.kind);
              });
              try {
                await host.invoke('start_capture', { sessionId: 'first', onEvent });
              } catch (error) {
                if (error === 'capture_cancelled') continue;
                return error;
              }
              if (await first === 'pcm') return 'recording';
            }
            return 'stopped every time';
          })()`), 'recording');
          process.kill(server, 'SIGSTOP');
          // The next start stops the first session on a pool thread, then
          // waits on the silent server for its devices.
          await app.evaluate(`(() => {
            const host = window.__CVN_HOST__;
            host.invoke('start_capture', { sessionId: 'second', onEvent: host.channel(() => {}) }).catch(() => {});
            return true;
          })()`);
          await waitFor('the first session stopped by the next start',
            () => app.evaluate(`window.__cvnFirst.includes('stopped')`), 20000);
          // Its device start then waits past the shutdown's wait, or is
          // refused at the stop: the application ends either way.
          assert.deepEqual(await quit(app), { code: 0, signal: null }, app.output.slice(-3000));
          assert.doesNotMatch(app.output, /AddressSanitizer/);
        } finally {
          process.kill(server, 'SIGCONT');
          await app.close();
        }
      });
    }
  });
