// needs: pulse keyring
// The page's self-update in the real application, from a copy of it in a fresh folder (the
// executable an update replaces), against the fake update host on the test build's endpoint:
// nothing published reads as up to date; a published package without a Content-Length is
// announced, then installed from the sign-in screen's widget ("…", then the restart), and the
// new version runs while the old process ends with 0.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, ROOT, launch, waitFor } from './harness.mjs';

const BUILD = path.resolve(ROOT, process.env.CORVANE_TEST_BUILD || 'build-test');
const STUB = path.join(BUILD, 'cvn_update_stub');

const label = (app) => app.evaluate(`document.querySelector('.desktop-update button')?.textContent ?? ''`);
const click = (app) => app.evaluate(`document.querySelector('.desktop-update button').click(); true`);

describe('self-update in the application', () => {
  let service;
  let app;
  let executable;
  let mark;
  before(async () => {
    service = await startFakeService({ port: 3000 });
    const base = mkdtempSync(path.join(os.tmpdir(), 'cvn-page-update-'));
    mkdirSync(path.join(base, 'install'));
    executable = path.join(base, 'install', 'corvane-desktop');
    mark = path.join(base, 'stub-ran.txt');
    copyFileSync(APP, executable);
    chmodSync(executable, 0o755);
    app = await launch(executable, { env: { CVN_UPDATE_STUB_MARK: mark } });
  });
  after(async () => {
    await app?.close();
    await service?.close();
  });

  test('nothing published: the first check reads up to date beside the running version', async () => {
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect')`), 30000);
    await waitFor('the first check', async () => /^(已是最新版本|You're up to date)$/.test(await label(app)));
    const version = JSON.parse(readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version;
    assert.ok(await app.evaluate(`document.querySelector('.desktop-update-status span').textContent.includes(${JSON.stringify(version)})`));
  });

  test('a published package is announced, installed from the widget and restarts into the new version', async () => {
    const published = await fetch(`${service.url}/__control/updates/publish`, {
      method: 'POST',
      body: JSON.stringify({
        version: '9.0.0', notes: 'New answers', package: readFileSync(STUB).toString('base64'),
        contentLength: 'omit', chunkBytes: 2048,
      }),
    });
    assert.equal(published.status, 200);
    // Slow enough for the download's label to be seen.
    service.setRoute('GET', '/desktop/packages/:name', { chunkDelayMs: 100 });
    await click(app);
    await waitFor('the announcement', async () => /9\.0\.0/.test(await label(app)));
    assert.ok(await app.evaluate(`document.querySelector('.desktop-update-notes').textContent === 'New answers'`));
    await click(app);
    const seen = new Set();
    const exited = await waitFor('the restart', async () => {
      if (app.gone) return app.gone;
      seen.add(await label(app).catch(() => ''));
      return null;
    }, 30000, 20);
    assert.deepEqual(exited, { code: 0, signal: null });
    assert.ok([...seen].some((text) => /…$/.test(text)), `the label while downloading: ${[...seen].join(' | ')}`);
    await waitFor('the new version to run', () => existsSync(mark));
    assert.equal(readFileSync(mark, 'utf8').trim(), executable);
  });
});
