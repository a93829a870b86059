// The updater from the page through the real bridge, against the fake update host on
// 127.0.0.1:3000 (the test build's endpoint) signing with the test build's key. The framework's
// test host runs from a copy in a fresh folder: that copy is the executable an update replaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, TEST_HOST, launch, waitFor } from './harness.mjs';
import { startFakeService } from '../../tools/fake-service/server.mjs';

const BUILD = path.resolve(ROOT, process.env.CORVANE_TEST_BUILD || 'build-test');
const STUB = path.join(BUILD, 'cvn_update_stub');

let service;
let app;
let folder;     // holds the executable copy, and nothing else
let tmp;        // the application's TMPDIR
let executable;
let mark;       // the stub writes its path here when it runs
let original;   // sha256 of the executable before any update

// The page's helpers: each call answers {ok, value} or {ok: false, error}.
const PAGE_HELPERS = `
    window.__check = (args) => window.__CVN_HOST__.invoke('plugin:updater|check', args ?? { timeout: 5000 })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    window.__download = (rid, command) => {
      const events = [];
      const onEvent = window.__CVN_HOST__.channel((e) => events.push(e));
      return window.__CVN_HOST__.invoke('plugin:updater|' + (command ?? 'download'), { rid, onEvent })
        .then((value) => ({ ok: true, value, events }), (error) => ({ ok: false, error, events }));
    };
    window.__call = (name, args) => window.__CVN_HOST__.invoke(name, args)
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  true`;

const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

before(async () => {
  service = await startFakeService({ port: 3000 });
  const base = mkdtempSync(path.join(os.tmpdir(), 'cvn-updater-'));
  folder = path.join(base, 'install');
  tmp = path.join(base, 'tmp');
  for (const dir of [folder, tmp]) mkdirSync(dir);
  executable = path.join(folder, 'corvane-desktop');
  mark = path.join(base, 'stub-ran.txt');
  copyFileSync(TEST_HOST, executable);
  chmodSync(executable, 0o750);
  original = sha(executable);
  app = await launch(executable, { env: { TMPDIR: tmp, CVN_UPDATE_STUB_MARK: mark } });
  await app.evaluate(PAGE_HELPERS);
});

after(async () => {
  await app?.close();
  await service?.close();
});

const publish = (release) => service.reset() || fetch(`${service.url}/__control/updates/publish`, {
  method: 'POST', body: JSON.stringify(release),
}).then((r) => r.json());
const check = (args) => app.evaluate(`window.__check(${args ? JSON.stringify(args) : ''})`);
const download = (rid, command) => app.evaluate(`window.__download(${rid}, ${JSON.stringify(command ?? 'download')})`);
const call = (name, args) => app.evaluate(`window.__call(${JSON.stringify(name)}, ${JSON.stringify(args)})`);

// Nothing changed and nothing left behind.
function assertUntouched(what) {
  assert.equal(sha(executable), original, `${what}: the executable changed`);
  assert.deepEqual(readdirSync(folder), ['corvane-desktop'], `${what}: a file was left beside the executable`);
  assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('corvane-update')), [], `${what}: a temporary file was left`);
}

const PACKAGE = randomBytes(200_000).toString('base64');

test('checks that find nothing, or fail, answer null or the failure', async () => {
  const cases = [
    ['204', () => service.reset(), { ok: true, value: null }],
    ['404', () => service.setRoute('GET', '/desktop/:manifest', { status: 404, body: 'gone' }),
      { ok: false, error: 'the update check failed: 404 Not Found' }],
    ['500', () => service.setRoute('GET', '/desktop/:manifest', { status: 500, body: 'boom' }),
      { ok: false, error: 'the update check failed: 500 Internal Server Error' }],
    ['invalid JSON', () => service.setRoute('GET', '/desktop/:manifest', {
      status: 200, headers: { 'content-type': 'application/json' }, body: '{"version": "9.0.0",' }),
      { ok: false, error: 'the update manifest is invalid: not JSON' }],
    ['no linux entry', () => publish({ version: '9.0.0', package: PACKAGE, target: 'windows' }),
      { ok: false, error: 'the update manifest is invalid: no entry for the platform "linux"' }],
    ['an equal version', () => publish({ version: '0.1.17', package: PACKAGE }), { ok: true, value: null }],
    ['an older version', () => publish({ version: '0.1.9', package: PACKAGE }), { ok: true, value: null }],
    ['a pre-release of the running version', () => publish({ version: '0.1.17-rc.1', package: PACKAGE }), { ok: true, value: null }],
  ];
  for (const [name, arrange, expected] of cases) {
    service.reset();
    await arrange();
    assert.deepEqual(await check(), expected, name);
    assertUntouched(name);
  }
  service.reset();
  service.setRoute('GET', '/desktop/:manifest', { status: 204, delayMs: 3000 });
  assert.deepEqual(await check({ timeout: 500 }), { ok: false, error: 'the update check timed out after 500 ms' });
  const request = service.log().find((r) => r.path === '/desktop/latest-linux.json');
  assert.ok(request, 'the check asked for the linux manifest');
  assertUntouched('a delay over the time-out');
});

test('a newer version is offered with its manifest', async () => {
  await publish({ version: '0.2.0', package: PACKAGE, notes: 'Faster', pub_date: '2026-02-03T04:05:06Z' });
  const found = await check();
  assert.equal(found.ok, true, found.error);
  const { rid, ...rest } = found.value;
  assert.equal(typeof rid, 'number');
  assert.deepEqual(Object.keys(found.value), ['rid', 'currentVersion', 'version', 'date', 'body', 'rawJson']);
  assert.deepEqual({ ...rest, rawJson: undefined }, {
    currentVersion: '0.1.17', version: '0.2.0', date: '2026-02-03T04:05:06Z', body: 'Faster', rawJson: undefined,
  });
  assert.equal(rest.rawJson.platforms.linux.url, 'http://127.0.0.1:3000/desktop/packages/corvane-desktop-0.2.0');
  assert.deepEqual(await call('plugin:updater|install', { rid }),
    { ok: false, error: 'the update has not been downloaded and verified yet' });
  assert.deepEqual(await call('plugin:resources|close', { rid }), { ok: true, value: null });
  assert.deepEqual(await call('plugin:resources|close', { rid }), { ok: false, error: `invalid resource id ${rid}` });
  assert.deepEqual(await call('plugin:updater|install', { rid }), { ok: false, error: `invalid update id ${rid}` });
});

test('a manifest nested deeper than 128 levels is refused while it is read; the process lives on', async () => {
  // Levels of arrays and objects in the value, the outermost counting one.
  const depthOf = (value) => (value !== null && typeof value === 'object'
    ? 1 + Math.max(0, ...Object.values(value).map(depthOf)) : 0);
  const refused = { ok: false, error: 'the update manifest is invalid: nested deeper than 128 levels' };
  for (const [depth, expected] of [[64, 'offered'], [128, 'offered'], [129, refused], [100_000, refused]]) {
    await publish({ version: '9.0.0', package: PACKAGE, depth });
    const found = await check();
    if (expected === 'offered') {
      assert.equal(found.ok, true, `${depth}: ${found.error}`);
      assert.equal(found.value.version, '9.0.0', depth);
      assert.equal(depthOf(found.value.rawJson), depth, `${depth}: rawJson is the manifest as it came`);
      await call('plugin:resources|close', { rid: found.value.rid });
    } else {
      assert.deepEqual(found, expected, depth);
    }
    assert.equal(app.gone, null, `${depth}: the process ended\n${app.output.slice(-2000)}`);
    assertUntouched(`a manifest ${depth} levels deep`);
  }
});

test('downloads that must not pass fail, and leave the executable as it was', async () => {
  const half = 100_000;
  const cases = [
    ['wrong key id', { keyId: '0102030405060708' }, /^the update package was signed with another key \(key id 0807060504030201, expected 680F7E5BA9D2C431\)$/, false],
    ['a byte changed after signing', { flipByte: 150_000 }, /^the update package's signature is invalid$/, true],
    ['a changed trusted comment', { tamperTrustedComment: 'timestamp:1\tfile:corvane-desktop\tversion:9.0.0' },
      /^the update signature's trusted comment is not signed by the update key$/, false],
    ['an older signed package under a newer version', { signedVersion: '0.1.5' },
      /^the update package is signed for another version than 9\.0\.0 \(its trusted comment: ".*version:0\.1\.5"\)$/, false],
    ['a truncated body', { truncateAt: half }, /^the update download ended after 100000 of 200000 bytes$/, true],
    ['a stall mid-body', { stallAt: half }, /^the update download stalled: no data for 3 s$/, true],
    ['more than 256 MiB', { contentLength: 300 * 1024 * 1024, stallAt: 0 }, /^the update package is larger than 256 MiB$/, false],
  ];
  for (const [name, faults, error, fetched] of cases) {
    await publish({ version: '9.0.0', package: PACKAGE, ...faults });
    const found = await check();
    assert.equal(found.ok, true, `${name}: ${found.error}`);
    const result = await download(found.value.rid, 'download_and_install');
    assert.equal(result.ok, false, name);
    assert.match(result.error, error, name);
    assert.ok(!result.events.some((e) => e.event === 'Finished'), `${name}: Finished was sent`);
    const asked = service.log().some((r) => r.path.startsWith('/desktop/packages/'));
    assert.equal(asked, fetched || name === 'more than 256 MiB', `${name}: the package was ${asked ? '' : 'not '}fetched`);
    assertUntouched(name);
    await call('plugin:resources|close', { rid: found.value.rid });
  }
});

test('a package without Content-Length downloads; a signed package that is no executable is not installed', async () => {
  await publish({ version: '9.0.0', package: PACKAGE, contentLength: 'omit' });
  const found = await check();
  const result = await download(found.value.rid);
  assert.equal(result.ok, true, result.error);
  assert.deepEqual(result.events[0], { event: 'Started', data: { contentLength: null } });
  assert.equal(result.events.filter((e) => e.event === 'Progress').reduce((n, e) => n + e.data.chunkLength, 0), 200_000);
  assert.deepEqual(result.events.at(-1), { event: 'Finished' });
  // Verified, but random bytes are no executable for this computer.
  assert.deepEqual(await call('plugin:updater|install', { rid: found.value.rid }),
    { ok: false, error: 'the update package is not an executable for this system' });
  await call('plugin:resources|close', { rid: found.value.rid });
  assertUntouched('a package that is no executable');
});

test('bad arguments answer one error', async () => {
  for (const [name, args, error] of [
    ['plugin:updater|check', { timeout: 'soon' }, /^invalid args `timeout` for command `check`/],
    ['plugin:updater|check', { timeout: 1000, headers: [['Host', 'x']] }, /^header Host is set by the HTTP service$/],
    ['plugin:updater|download', { rid: 1 }, /^(invalid update id 1|invalid args `onEvent`)/],
    ['plugin:updater|download', {}, /^invalid args `rid` for command `download`/],
    ['plugin:updater|install', { rid: -1 }, /^invalid args `rid` for command `install`/],
    ['plugin:updater|download_and_install', { rid: 424242, onEvent: null }, /^invalid update id 424242$/],
    ['plugin:resources|close', { rid: 'x' }, /^invalid args `rid` for command `close`/],
  ]) {
    const r = await call(name, args);
    assert.equal(r.ok, false, name);
    assert.match(r.error, error, name);
  }
});

test('closing a handle ends its download at once; a reload drops the old page\'s handles', async () => {
  await publish({ version: '9.0.0', package: PACKAGE, stallAt: 1000 });
  const found = await check();
  await app.evaluate(`window.__pending = window.__download(${found.value.rid}); true`);
  await waitFor('the download to start', () => service.log().some((r) => r.path.startsWith('/desktop/packages/')));
  assert.deepEqual(await call('plugin:updater|download', { rid: found.value.rid, onEvent: null }),
    { ok: false, error: 'invalid args `onEvent` for command `download`: expected a Channel' });
  assert.deepEqual(await call('plugin:resources|close', { rid: found.value.rid }), { ok: true, value: null });
  const ended = await app.evaluate('window.__pending');
  assert.equal(ended.ok, false);
  assert.equal(ended.error, 'the update was closed');
  assertUntouched('a closed download');

  await publish({ version: '9.0.0', package: PACKAGE });
  const kept = await check();
  await app.client.Page.reload();
  await waitFor('the new page', () => app.evaluate(`!!window.__CVN_HOST__ && document.readyState === 'complete' && !window.__check`));
  const r = await app.evaluate(`window.__CVN_HOST__.invoke('plugin:resources|close', { rid: ${kept.value.rid} }).then(() => 'closed', (e) => e)`);
  assert.equal(r, `invalid resource id ${kept.value.rid}`);
  await app.evaluate(PAGE_HELPERS);
});

test('the valid package replaces the executable with its mode; restart runs it and the old process ends with 0', async () => {
  const stub = readFileSync(STUB);
  await publish({ version: '0.2.0', package: stub.toString('base64') });
  const found = await check();
  assert.equal(found.ok, true, found.error);
  const result = await download(found.value.rid, 'download_and_install');
  assert.equal(result.ok, true, result.error);
  assert.deepEqual(result.events[0], { event: 'Started', data: { contentLength: stub.length } });
  assert.deepEqual(result.events.at(-1), { event: 'Finished' });
  assert.ok(readFileSync(executable).equals(stub), 'the executable is the package now');
  assert.equal(statSync(executable).mode & 0o7777, 0o750);
  assert.deepEqual(readdirSync(folder), ['corvane-desktop']);
  assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('corvane-update')), []);

  // Asked after this evaluation has answered: the process ends with the restart.
  await app.evaluate(`setTimeout(() => window.__CVN_HOST__.invoke('plugin:process|restart'), 50); true`);
  assert.deepEqual(await app.exitWithin(30000), { code: 0, signal: null });
  await waitFor('the new version to run', () => existsSync(mark));
  assert.equal(readFileSync(mark, 'utf8').trim(), executable);
});
