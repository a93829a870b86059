// The bridge between page and host, end to end on the framework's test host:
// every kind of answer, channel order across threads, events, the origin and
// navigation rules, and a page reload.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_HOST, attach, launch, openedUrls, sleep, waitFor } from './harness.mjs';

describe('bridge on the test host', () => {
  let app;
  before(async () => { app = await launch(TEST_HOST); });
  after(async () => { await app?.close(); });

  test('answers: JSON, bytes, error strings, and the calling label', async () => {
    assert.deepEqual(await app.invoke('echo', '{ a: [1, "二"], b: null }'), { ok: true, value: { a: [1, '二'], b: null } });
    assert.deepEqual(await app.invoke('echo', 'new Uint8Array([9, 8, 7])'), { ok: true, value: { bytes: 3 } });
    assert.deepEqual(await app.invoke('echo', 'new ArrayBuffer(0)'), { ok: true, value: { bytes: 0 } });
    assert.deepEqual(await app.invoke('bytes'), { ok: true, value: { bytes: [0, 1, 2, 254, 255] } });
    assert.deepEqual(await app.invoke('fail'), { ok: false, error: 'it failed: 失败', type: 'string' });
    assert.deepEqual(await app.invoke('label', '{ label: "capture-region" }'), { ok: true, value: 'main' });
    assert.deepEqual(await app.invoke('nope'), { ok: false, error: 'Command nope not found', type: 'string' });
    assert.deepEqual(await app.invoke('echo', '5'),
      { ok: false, error: 'invalid arguments for command echo: expected a JSON object', type: 'string' });
  });

  test('a call its handler drops still gets one answer', async () => {
    assert.deepEqual(await app.invoke('drop'),
      { ok: false, error: 'command drop ended without an answer', type: 'string' });
  });

  test('channel messages from four threads arrive once each, in send order', async () => {
    const result = await app.evaluate(`new Promise((resolve) => {
      const got = [];
      const channel = window.__CVN_HOST__.channel((m) => got.push(m));
      window.__CVN_HOST__.invoke('stream', { count: 250, onEvent: channel }).then((sent) => {
        setTimeout(() => resolve({ sent, got }), 300);
      }, (error) => resolve({ error }));
    })`);
    assert.equal(result.sent, 1000);
    assert.equal(result.got.length, 1000);
    result.got.forEach((m, i) => assert.equal(m.seq, i));
    for (let t = 0; t < 4; t++) {
      const ns = result.got.filter((m) => m.thread === t).map((m) => m.n);
      assert.deepEqual(ns, [...Array(250).keys()]);
    }
  });

  test('a released channel drops its later messages; the others go on', async () => {
    const result = await app.evaluate(`(async () => {
      const host = window.__CVN_HOST__;
      const released = [];
      const kept = [];
      const gone = host.channel((m) => released.push(m));
      gone.release();
      gone.release();
      await host.invoke('stream', { count: 5, onEvent: gone });
      const channel = host.channel((m) => kept.push(m));
      const sent = await host.invoke('stream', { count: 5, onEvent: channel });
      // The host's messages arrive in order: once the kept channel has all of its own, the
      // released one's have come and gone.
      while (kept.length < sent) await new Promise((r) => setTimeout(r, 10));
      return { released: released.length, kept: kept.length };
    })()`);
    assert.deepEqual(result, { released: 0, kept: 20 });
  });

  test('events reach only documents that listen', async () => {
    const counts = await app.evaluate(`(async () => {
      const host = window.__CVN_HOST__;
      let other = 0;
      const stop = host.listen('other-event', () => { other += 1; });
      await host.invoke('plugin:event|emit', { event: 'other-event', payload: { x: 1 } });
      await new Promise((r) => setTimeout(r, 100));
      stop();
      await host.invoke('plugin:event|emit', { event: 'other-event', payload: 2 });
      await new Promise((r) => setTimeout(r, 100));
      return other;
    })()`);
    assert.equal(counts, 1);
  });

  test('platform commands: grants, scopes and window answers', async () => {
    assert.deepEqual(await app.invoke('plugin:window|close'),
      { ok: false, error: 'plugin:window|close not allowed on window "main"', type: 'string' });
    assert.deepEqual(await app.invoke('plugin:opener|open_url', '{ url: "file:///etc/passwd" }'),
      { ok: false, error: 'url not allowed by the opener scope: file:///etc/passwd', type: 'string' });
    assert.deepEqual(await app.invoke('plugin:window|is_visible', '{ label: "other" }'),
      { ok: false, error: 'window label mismatch', type: 'string' });
    assert.deepEqual(await app.invoke('plugin:window|inner_size'), { ok: true, value: { width: 352, height: 82 } });
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '0.1.17' });
    assert.deepEqual(await app.invoke('plugin:window|get_all_windows'), { ok: true, value: ['main'] });
    assert.deepEqual(await app.invoke('plugin:http|fetch', '{ url: "http://127.0.0.1:9/" }').then((r) => r.type), 'string');
    assert.deepEqual(await app.invoke('plugin:menu|new'),
      { ok: false, error: 'plugin:menu|new is not supported on this platform', type: 'string' });
    const monitor = (await app.invoke('plugin:window|current_monitor')).value;
    assert.deepEqual(Object.keys(monitor), ['name', 'position', 'size', 'scaleFactor', 'workArea']);
    assert.equal(monitor.scaleFactor, 1);
    assert.deepEqual(await app.invoke('on_main'), { ok: true, value: { ok: true, ran: true } });
  });

  test('links with target _blank go to the system handler; navigation away is refused', async () => {
    await app.evaluate(`document.getElementById('external').click(); true`);
    await waitFor('the opened link', () => openedUrls(app).includes('https://example.invalid/docs'));
    await app.evaluate(`window.location.href = 'https://example.invalid/away'; true`);
    await sleep(500);
    assert.equal(await app.evaluate('location.href'), 'cvn://app/index.html');
    assert.equal(await app.evaluate(`window.open('https://example.invalid/') === null`), true);
  });

  test('a second window: its own label, no platform grants, close and destroy events', async () => {
    assert.deepEqual(await app.invoke('open_overlay'), { ok: true, value: null });
    const overlay = await attach(app, '#capture-region');
    try {
      assert.equal(await overlay.evaluate('window.__CVN_HOST__.label'), 'capture-region');
      assert.deepEqual(await overlay.invoke('label'), { ok: true, value: 'capture-region' });
      for (const name of ['plugin:window|set_focus', 'plugin:event|listen', 'plugin:app|version'])
        assert.deepEqual(await overlay.invoke(name, '{ event: "x" }'),
          { ok: false, error: `${name} not allowed on window "capture-region"`, type: 'string' });
      assert.deepEqual(await app.invoke('plugin:window|get_all_windows'), { ok: true, value: ['main', 'capture-region'] });
      // The main page's events never reach a window that cannot listen.
      await app.invoke('emit_reset');
      await sleep(200);
      assert.equal(await overlay.evaluate('window.__seen.resets'), 0);
    } finally {
      await overlay.client.close();
    }
    assert.deepEqual(await app.invoke('close_window', '{ label: "capture-region" }'), { ok: true, value: null });
    await waitFor('the closed overlay', async () =>
      (await app.invoke('plugin:window|get_all_windows')).value.length === 1);
    const events = (await app.invoke('window_events')).value;
    assert.deepEqual(events.filter((e) => e.startsWith('capture-region')),
      ['capture-region:close-requested', 'capture-region:destroyed']);
    // "main" prevents its close: it is hidden, never destroyed.
    assert.deepEqual(await app.invoke('close_window', '{ label: "main" }'), { ok: true, value: null });
    await waitFor('hidden main', async () => (await app.invoke('plugin:window|is_visible')).value === false);
    assert.deepEqual((await app.invoke('window_events')).value, ['main:close-requested']);
    await app.invoke('emit_reset');
  });

  test('after a reload the new document has a working bridge and its own listeners', async () => {
    await app.evaluate('location.reload(); true');
    await sleep(300);
    await waitFor('the reloaded page', () => app.evaluate('window.__pageReady === true && window.__seen.resets === 0'));
    assert.deepEqual(await app.invoke('bytes'), { ok: true, value: { bytes: [0, 1, 2, 254, 255] } });
    await app.invoke('emit_reset');
    await waitFor('one reset event', () => app.evaluate('window.__seen.resets === 1'));
  });

  test('a reload with a call in flight: the old answer reaches nobody, the new call its own', async () => {
    const reloaded = async () => {
      await app.evaluate('location.reload(); true');
      await waitFor('the reloaded page', () => app.evaluate('window.__pageReady === true && !window.__held'));
    };
    await reloaded();
    // A fresh document numbers its calls from 1 (its listen), so the held
    // call here and the one after the reload share their id.
    await app.evaluate(`window.__held = window.__CVN_HOST__.invoke('hold', { key: 'old' }); true`);
    await reloaded();
    const result = await app.evaluate(`(async () => {
      const host = window.__CVN_HOST__;
      const own = host.invoke('hold', { key: 'new' });
      const releasedOld = await host.invoke('release', { key: 'old' });
      await new Promise((r) => setTimeout(r, 100));
      const releasedNew = await host.invoke('release', { key: 'new' });
      return { releasedOld, releasedNew, own: await own };
    })()`);
    assert.deepEqual(result, { releasedOld: true, releasedNew: true, own: 'new' });
  });

  test('answers and channel messages carrying another document\'s token are ignored', async () => {
    // The wire form of one answer and one channel message, replayed as if
    // they came for the document before a reload, with this document's ids.
    const result = await app.evaluate(`(async () => {
      const host = window.__CVN_HOST__;
      const transport = qt.webChannelTransport;
      const deliver = transport.onmessage;
      const seen = [];
      transport.onmessage = (message) => { seen.push(JSON.parse(message.data)); deliver.call(transport, message); };
      const got = [];
      const channel = host.channel((m) => got.push(m));
      await host.invoke('stream', { count: 1, onEvent: channel });
      await host.invoke('echo', { wire: true });
      await new Promise((r) => setTimeout(r, 100));
      transport.onmessage = deliver;
      const signals = seen.filter((m) => m.type === 1 && Array.isArray(m.args));
      const answer = signals.filter((m) => m.args.length === 5).pop();
      const message = signals.find((m) => m.args.length === 4 && typeof m.args[3] === 'string');
      const own = host.invoke('hold', { key: 'mine' });
      const forge = (m, args) => deliver.call(transport, { data: JSON.stringify({ ...m, args }) });
      forge(answer, ['another-document', answer.args[1] + 1, true, 'json', '"forged"']);
      forge(message, ['another-document', message.args[1], 4, '{"forged":true}']);
      const before = got.length;
      await host.invoke('release', { key: 'mine' });
      return { own: await own, forgedMessages: got.length - before, messages: got.length };
    })()`);
    assert.deepEqual(result, { own: 'mine', forgedMessages: 0, messages: 4 });
  });

  test('the page ends the process with its exit code', async () => {
    await app.invoke('plugin:process|exit', '{ code: 7 }').catch(() => {});
    let timer;
    const result = await Promise.race([app.exited, new Promise((r) => { timer = setTimeout(() => r('running'), 10000); })]);
    clearTimeout(timer);
    assert.deepEqual(result, { code: 7, signal: null });
  });
});
