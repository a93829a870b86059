// Document extraction and the phone link in the application's own web engine (the test
// host tests/knowledge_link_host embeds the link's test page): the extraction table with
// the real pdf.js worker under the application's content policy, and one link between the
// application and the fake service's phone page in Debian's Chromium, on the loopback only.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { issueAccessToken } from '../../tools/fake-service/routes/auth.mjs';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { checkExtraction, extractionCases } from '../web/documents.mjs';
import { APP, launch, waitFor } from './harness.mjs';

const HOST = process.env.CVN_E2E_KNOWLEDGE_LINK_HOST || path.join(path.dirname(APP), 'cvn_knowledge_link_host');
// Loopback candidates, and the addresses themselves rather than mDNS names.
const WEBRTC_FLAGS = '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns';

let service;
let app;
let browser;

before(async () => {
  service = await startFakeService({ port: 3000 });
  issueAccessToken(service, { token: 'tok' });
  app = await launch(HOST, { env: { QTWEBENGINE_CHROMIUM_FLAGS: WEBRTC_FLAGS } });
  await waitFor('the link page', () => app.evaluate('!!window.__link && !!window.__link.state()'));
});
after(async () => {
  await browser?.close();
  await app?.close();
  await service?.close();
});

describe('in the application', () => {
  test('documents give their text or their refusal', async () => {
    // The engine of the embedded view, whose streams cannot be iterated with for-await.
    assert.match(await app.evaluate('navigator.userAgent'), /QtWebEngine\/.* Chrome\/102\./);
    for (const [label, name, bytes, expected] of await extractionCases(service.url)) {
      const outcome = await app.evaluate(`window.__link.extract(${JSON.stringify(name)}, ${JSON.stringify(Buffer.from(bytes).toString('base64'))})`);
      checkExtraction(outcome, expected, label);
    }
    assert.equal(await app.evaluate('window.__pwned ?? null'), null, 'nothing in the HTML ran');
    assert.deepEqual(service.log().filter((entry) => entry.path.startsWith('/track.png')), [], 'nothing in the HTML loaded');
  });

  test('a phone page links to the application, gets its snapshot and has its command run', async () => {
    await app.evaluate(`document.querySelector('.device-link-start').click(), true`);
    const url = await waitFor('the address', () => app.evaluate('window.__link.state().url'));
    assert.match(url, /^http:\/\/127\.0\.0\.1:3000\/en\/desktop\/link#id=[0-9a-f-]{36}&token=[0-9a-f]{64}$/);

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', ...WEBRTC_FLAGS.split(' ')],
    });
    // A phone page with the microphone granted offers its loopback address.
    const context = await browser.newContext();
    await context.grantPermissions(['microphone'], { origin: service.url });
    const phone = await context.newPage();
    await phone.goto(url);
    await phone.waitForFunction(() => window.phone.state === 'open', null, { timeout: 30_000 });
    await waitFor('connected', async () => (await app.evaluate('window.__link.state().status')) === 'connected', 15000);
    assert.equal(await phone.evaluate(() => window.phone.label), 'cvn-live-view');

    await app.evaluate(`window.__link.set({ answer: 'Answer from the desktop' }), true`);
    await phone.waitForFunction(() => window.phone.latest()?.answer === 'Answer from the desktop');
    await phone.evaluate(() => window.phone.command(1, { action: 'concise', value: true }));
    await phone.waitForFunction(() => window.phone.receipts.length === 1);
    assert.deepEqual(await phone.evaluate(() => window.phone.receipts[0]), { type: 'command-receipt', sequence: 1, status: 'dispatched', message: '' });
    assert.deepEqual(await app.evaluate('window.__link.commands'), [{ action: 'concise', value: true }]);

    await phone.evaluate(() => window.phone.disconnect());
    await waitFor('idle', async () => (await app.evaluate('window.__link.state().status')) === 'idle');
  });
});
