// The application's commands through the real bridge: the exact texts of
// unknown names, argument errors and bytes payloads, refused platform
// commands, and the page kept on its own origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { APP, launch, openedUrls, sleep, waitFor } from './harness.mjs';

const refused = (error) => ({ ok: false, error, type: 'string' });

describe('commands through the bridge', () => {
  let app;
  before(async () => { app = await launch(APP); });
  after(async () => { await app?.close(); });

  test('names are matched exactly', async () => {
    for (const name of ['Set_interface_language', 'set_interface_language ', 'setInterfaceLanguage'])
      assert.deepEqual(await app.invoke(name, '{ language: "en" }'), refused(`Command ${name} not found`));
  });

  test('argument errors and bytes payloads have the framework texts', async () => {
    assert.deepEqual(await app.invoke('set_interface_language', '{}'), refused(
      'invalid args `language` for command `set_interface_language`: command set_interface_language missing required key language'));
    assert.deepEqual(await app.invoke('set_interface_language', 'new Uint8Array([1, 2, 3])'), refused(
      'invalid args `language` for command `set_interface_language`: command set_interface_language expected a value for key language but the IPC call used a bytes payload'));
    assert.deepEqual(await app.invoke('set_interface_language', '{ language: "EN" }'), refused('unsupported interface language'));
    assert.deepEqual(await app.invoke('set_interface_language', '{ language: "en" }'), { ok: true, value: null });
  });

  test('platform commands outside the grants or scopes are refused', async () => {
    assert.deepEqual(await app.invoke('plugin:window|close'), refused('plugin:window|close not allowed on window "main"'));
    assert.deepEqual(await app.invoke('plugin:window|center'), refused('plugin:window|center not allowed on window "main"'));
    assert.deepEqual(await app.invoke('plugin:dialog|open'), refused('plugin:dialog|open not allowed on window "main"'));
    assert.deepEqual(await app.invoke('plugin:opener|open_url', '{ url: "file:///etc/passwd" }'),
      refused('url not allowed by the opener scope: file:///etc/passwd'));
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '0.1.17' });
    assert.deepEqual(await app.invoke('plugin:app|identifier'), { ok: true, value: 'com.corvane.desktop' });
    assert.deepEqual(await app.invoke('plugin:opener|open_url', '{ url: "mailto:help@example.invalid" }'), { ok: true, value: null });
    await waitFor('the opened address', () => openedUrls(app).includes('mailto:help@example.invalid'));
  });

  test('the page cannot leave the app origin or open windows', async () => {
    const start = await app.evaluate('location.href');
    assert.match(start, /^cvn:\/\/app\//);
    await app.evaluate(`location.href = 'https://example.invalid/'; true`);
    await sleep(600);
    assert.equal(await app.evaluate('location.href'), start);
    assert.equal(await app.evaluate(`window.open('https://example.invalid/') === null`), true);
    assert.equal(await app.evaluate(`!!window.__CVN_HOST__ && window.__CVN_HOST__.label`), 'main');
  });
});
