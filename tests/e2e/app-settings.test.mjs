// needs: pulse keyring
// The settings panel in the real application, signed in against the fake service: the window
// takes the settings home's measured height and the pair page's width, a knowledge entry's
// excerpt stays inside its card, and quitting from the home page ends the process with code 0
// within 3 s.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, launch, openedUrls, waitFor } from './harness.mjs';
import { windowOf } from './overlay.mjs';

const PULSE = process.env.CVN_PULSE_DIR;
// The overlay's margin between the toolbar and its panel, and around both.
const MARGIN = 12;

const control = (service, name, body) =>
  fetch(`${service.url}/__control/${name}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    .then((response) => response.json());

describe('the settings panel in the real application', { skip: !PULSE && 'needs tests/support/with-pulse.sh' }, () => {
  let service;
  let app;
  before(async () => {
    service = await startFakeService({ port: 3000 });
    // A note whose text runs far beyond one line of its card.
    service.state.knowledge.documents.push({
      id: 'k-1', title: 'Platform notes', kind: 'knowledge', enabled: true,
      content: `Deploy pipeline ${'canary-rollout-with-automatic-rollback '.repeat(12)}end.`,
    });
  });
  after(async () => {
    await app?.close();
    await service?.close();
  });

  test('the window follows the settings home and the pair page; the knowledge page fits; quit from the home page exits 0', async () => {
    app = await launch(APP, { env: { PULSE_SERVER: `unix:${PULSE}/native` } });
    const win = windowOf(app);
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.querySelector('.signin-connect')`), 30000);
    await app.evaluate(`document.querySelector('.signin-connect').click(), true`);
    const userCode = await waitFor('the user code', () => app.evaluate(`document.querySelector('.signin-user-code')?.textContent ?? ''`));
    await waitFor('the verification page opened', () => openedUrls(app).length === 1);
    await control(service, 'auth/approve', { userCode });
    await waitFor('the floating toolbar', () =>
      app.evaluate(`document.documentElement.getAttribute('data-float-arranged') === 'true' && !!document.querySelector('.float-settings-trigger')`), 20000);

    // The home page: the window grows by the home's measured height (and the margin between
    // toolbar and panel) over the toolbar alone.
    const closed = (await win.info()).height;
    const homeHeight = () =>
      app.evaluate(`Math.ceil(document.querySelector('.desktop-settings-root')?.getBoundingClientRect().height ?? 0)`);
    const follows = (what) =>
      waitFor(what, async () => {
        const height = await homeHeight();
        return height > 0 && (await win.info()).height === closed + height + MARGIN && height;
      }, 15000);
    await app.evaluate(`document.querySelector('.float-settings-trigger').click(), true`);
    const height = await follows('the window holding the settings home');
    assert.notEqual(height, 540, 'the measured height, not the default');

    // The pair page: its panel is 400 pixels wide inside the window's margins.
    await app.evaluate(`document.querySelector('.float-pair').click(), true`);
    await waitFor('the pair page size', async () => {
      const bar = await app.evaluate(`Math.ceil(document.querySelector('.float-toolbar').getBoundingClientRect().width)`);
      const info = await win.info();
      return info.width === Math.max(bar, 400) + 2 * MARGIN;
    }, 15000);

    // The knowledge page: an entry's one-line excerpt ends with an ellipsis inside its card, and
    // the page does not scroll sideways.
    const home = async () => {
      await app.evaluate(`document.querySelector('.float-settings-trigger').click(), true`);
      await app.evaluate(`document.querySelector('.float-settings-trigger').click(), true`);
      await waitFor('the home again', () => app.evaluate(`!!document.querySelector('.desktop-settings-root .settings-quit')`));
    };
    await home();
    // The first of the home's page buttons.
    await app.evaluate(`document.querySelector('.settings-grid button').click(), true`);
    await waitFor('the knowledge entry', () => app.evaluate(`!!document.querySelector('.knowledge-entry-excerpt')`));
    const knowledge = await app.evaluate(`(() => {
      const entry = document.querySelector('.knowledge-entry').getBoundingClientRect();
      const excerpt = document.querySelector('.knowledge-entry-excerpt').getBoundingClientRect();
      const page = document.querySelector('.float-settings-content');
      return { inside: excerpt.right <= entry.right, sideways: page.scrollWidth - page.clientWidth };
    })()`);
    assert.deepEqual(knowledge, { inside: true, sideways: 0 });

    // Back home, then quit from its button.
    await home();
    const clicked = Date.now();
    await app.evaluate(`document.querySelector('.desktop-settings-root .settings-quit').click(), true`);
    const exit = await app.exitWithin(3000);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok(Date.now() - clicked < 3000);
    app = null;
  });
});
