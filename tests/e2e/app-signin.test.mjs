// needs: pulse keyring
// Sign-in in the real application against the fake service on the test build's API origin,
// with the URL-opener stub, a PulseAudio server (the onboarding's microphone) and a private
// gnome-keyring: the confirmation page opens in the interface language; after approval the
// API requests carry the access token; a restart finds the credential in the keyring; a
// refresh answered 401 and a sign-out both bring back the sign-in screen for good.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, launch, openedUrls, waitFor } from './harness.mjs';

const control = (service, name, body = {}) =>
  fetch(`${service.url}/__control/${name}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());

const shows = (app, selector, text = '') => app.evaluate(
  `[...document.querySelectorAll(${JSON.stringify(selector)})].some((e) => e.textContent.includes(${JSON.stringify(text)}))`);

/** The floating toolbar, and in its settings the account's name. */
async function signedInAs(app, name, timeoutMs = 20000) {
  await waitFor('the signed-in toolbar', () => app.evaluate(`!!document.querySelector('.float-toolbar .float-settings-trigger')`), timeoutMs);
  await app.evaluate(`document.querySelector('.settings-account') || document.querySelector('.float-settings-trigger').click(); true`);
  await waitFor(`the account of ${name}`, () => shows(app, '.settings-account', name));
}

async function signIn(app, service) {
  await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect:enabled')`), 30000);
  const before = openedUrls(app).length;
  await app.evaluate(`document.querySelector('.signin-connect').click(); true`);
  const userCode = await waitFor('the user code', () => app.evaluate(`document.querySelector('.signin-user-code')?.textContent`));
  const url = await waitFor('the confirmation page', () => openedUrls(app)[before]);
  await control(service, 'auth/approve', { userCode });
  await signedInAs(app, 'Test User');
  return url;
}

describe('sign-in in the application', () => {
  let service;
  let app;
  before(async () => {
    // The test build's API origin is http://127.0.0.1:3000.
    service = await startFakeService({ port: 3000 });
    service.state.auth.settings.interval = 2;
  });
  after(async () => {
    await app?.close();
    await service?.close();
  });

  test('the confirmation page has the language path; the API requests carry the access token', async () => {
    app = await launch(APP);
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect')`), 30000);
    // Chinese chosen on the screen: the service's English address gets the Chinese path.
    await app.evaluate(`(() => {
      const select = document.querySelector('.language-select select');
      select.value = 'zh';
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })()`);
    await waitFor('the Chinese screen', () => shows(app, '.signin-connect', '登录并开始使用'));
    const url = await signIn(app, service);
    assert.equal(url, `${service.url}/zh/desktop/device`);

    const refresh = service.log().find((entry) => entry.path === '/api/desktop/auth/refresh');
    assert.match(refresh.headers.authorization, /^Bearer cvn_desktop_/, 'the back end refreshed with the new credential');
    const account = service.log().find((entry) => entry.path === '/api/desktop/account');
    const token = /^Bearer (\S+)$/.exec(account.headers.authorization)?.[1];
    assert.ok(service.state.auth.accessTokens[token], 'a live access token the service issued');
    assert.ok(!JSON.stringify(await app.evaluate('document.body.innerHTML')).includes('cvn_desktop_'),
      'the credential never reaches the page');
  });

  test('after a restart the user is still signed in: the credential came from the keyring', async () => {
    await app.close();
    service.clearLog();
    app = await launch(APP);
    await signedInAs(app, 'Test User', 30000);
    const paths = service.log().map((entry) => entry.path);
    assert.ok(paths.includes('/api/desktop/auth/refresh'));
    assert.ok(!paths.includes('/api/desktop/auth/device'), 'no new sign-in');
  });

  test('a refresh answered 401 brings back the sign-in screen; so does a sign-out, and both stay', async () => {
    await control(service, 'auth/revoke');
    await app.close();
    service.clearLog();
    app = await launch(APP);
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect:enabled')`), 30000);
    const refused = service.log().filter((entry) => entry.path === '/api/desktop/auth/refresh');
    assert.equal(refused.length, 1);

    await signIn(app, service);
    await app.evaluate(`document.querySelector('.settings-sign-out').click(); true`);
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect:enabled')`));
    await app.close();
    service.clearLog();
    app = await launch(APP);
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect:enabled')`), 30000);
    assert.deepEqual(service.log().filter((entry) => entry.path.startsWith('/api/desktop/auth/')), [],
      'nothing stored, nothing asked');
  });
});
