// needs: pulse
// A live interview in the real application while the service misbehaves as a loaded one does:
// the interview's creation answers nothing until the page gives an attempt up, again and again,
// while both sides speak; then the transcript route is down while the finals that waited are
// uploaded; then the relay stops reading as the interviewer asks a question. The capture runs
// on PulseAudio null sinks, the page's HTTP and websockets on the host's services, against the
// fake service on 127.0.0.1:3000 and its relay on 3001 in energy mode (as in
// app-interview.test.mjs). The saved interview must hold every final that the screen showed,
// each once, with one finish. Each fault is one phase of the recording, so a further one goes
// in as a phase of its own before the stop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { PULSE, closeInterview, openInterview, speak } from './interview.mjs';

// The host pings the relay every second and cuts a connection off after 5 s without a pong;
// a creation attempt is given up after 2.5 s, and the next one follows 0.5 s, 1 s, 2 s later.
const LIMITS = {
  closingResultsMs: 1500,
  relayPingIntervalMs: 1000,
  relayPongTimeoutMs: 5000,
  createTimeoutMs: 2500,
  createRetryBaseMs: 500,
};
// The page's texts in either interface language (the machine's locale chooses).
const RETRYING = ['面试会话暂时无法创建，正在重试：服务响应超时', 'Unable to create the interview session yet. Retrying: The service did not answer in time'];
const OUTAGE = ['服务暂时不可用 (503)', 'Service unavailable (503)'];

describe('a live interview through a slow and failing service', { skip: !PULSE && 'needs tests/support/with-pulse.sh' }, () => {
  let app;
  let service;
  let dir;
  before(async () => {
    ({ app, service, dir } = await openInterview({ prefix: 'cvn-interview-faults-', limits: LIMITS }));
  });
  after(() => closeInterview({ app, service, dir }));

  const snapshot = () => app.evaluate('window.__interview.snapshot()');
  const requests = (pattern) => service.log().filter((entry) => pattern.test(`${entry.method} ${entry.path}`));
  const creations = () => requests(/^POST \/api\/interviews\/new$/);
  const uploads = () => requests(/^POST \/api\/interviews\/[^/]+\/transcript$/);

  // Speech into one sink (`speak`); resolves with the final it gave on screen.
  async function say(sink, words) {
    const source = sink === 'micsink' ? 'microphone' : 'system';
    const before = new Set((await snapshot()).segments.map((segment) => segment.id));
    await speak(sink, words, dir);
    return waitFor(`a final of the ${source} after "${words}"`, async () =>
      (await snapshot()).segments.find((segment) => segment.source === source && segment.committed && !before.has(segment.id)), 15000);
  }

  test('a late creation, a transcript outage and a stalled relay: every final on screen is stored once, and the interview finished once', async () => {
    // Phase 1: the creation answers nothing until the test lets it (the attempt under way then
    // has its answer at once).
    service.setRoute('POST', '/api/interviews/new', { hold: 'creation', until: 'creation' });
    await app.evaluate('window.__starting = window.__interview.start(); true');
    await waitFor('online', async () => (await snapshot()).connection === 'online');
    await say('micsink', 'I led the billing rewrite last year');
    await say('spk', 'Tell me about a project you led');
    // The finals and the answer wait for the interview; the page says that it retries.
    const waiting = await waitFor('the retry shown', async () => {
      const shown = await snapshot();
      return RETRYING.includes(shown.error) && creations().length >= 2 ? shown : null;
    });
    assert.equal(waiting.answer, '');
    assert.equal(uploads().length, 0);
    // The page's limit frees each hung attempt: the service sees the client hang up.
    await waitFor('the hung attempts given up', () => creations().slice(0, -1).every((entry) => entry.aborted));

    // Phase 2: the transcript route goes down, and the interview is created.
    service.setRoute('POST', '/api/interviews/:id/transcript', { status: 503, body: { code: 503, message: 'down', data: null }, until: 'outage' });
    service.release('creation');
    await waitFor('the automatic answer', async () => (await snapshot()).answer !== '', 30000);
    // Both finals have had their four quick attempts; they are kept, and the page says so.
    await waitFor('the quick attempts spent', async () => uploads().length >= 8 && OUTAGE.includes((await snapshot()).error), 15000);
    service.release('outage');

    // The service answers again: the next final is stored, and the ones kept with it.
    await say('micsink', 'We shipped it in three months');
    await waitFor('the error cleared', async () => (await snapshot()).error === '', 15000);

    // Phase 3: the relay stops reading just before the interviewer asks. The frames of the
    // question pile up on the host's socket, the host cuts it off for want of pongs, and the
    // page sends them first on the next connection, whose relay gives the question's final.
    const shownBefore = new Set((await snapshot()).segments.map((segment) => segment.id));
    const stalled = service.relay.connections().findLast((entry) => entry.status === 'accepted');
    const readBefore = [stalled.frames, stalled.sent.length];
    service.relay.setReading(false, stalled.id);
    const asked = await say('spk', 'Why do you want to join us');
    const [old, next, ...more] = service.relay.connections().filter((entry) => entry.id >= stalled.id);
    assert.deepEqual([old.frames, old.sent.length, more.length], [...readBefore, 0], 'the stalled relay read nothing more');
    const finalsOf = (entry) => entry.sent.filter((result) => result.channel === 1 && result.final).map((result) => result.text);
    assert.ok(finalsOf(next).includes(asked.text), `"${asked.text}" came from the next connection`);
    // Each final the next connection gave for it is on screen once.
    const heard = await waitFor('the question on screen once', async () => {
      const system = (await snapshot()).segments.filter((segment) => segment.source === 'system' && segment.committed && !shownBefore.has(segment.id));
      return JSON.stringify(system.map((segment) => segment.text)) === JSON.stringify(finalsOf(next)) ? system : null;
    }, 5000);

    await app.evaluate('window.__interview.stop()');
    await app.evaluate('window.__starting');
    const shown = (await snapshot()).segments.filter((segment) => segment.committed);
    const finished = service.state.interviews.filter((interview) => interview.finished);
    assert.equal(finished.length, 1, 'one finish');
    assert.equal(requests(/\/finish$/).length, 1);
    const stored = new Map(finished[0].transcript.map((segment) => [segment.id, segment.text]));
    for (const segment of shown) assert.equal(stored.get(segment.id), segment.text, `"${segment.text}" stored`);
    assert.equal(stored.size, shown.length, 'nothing stored that the screen does not show');
    assert.ok(shown.length >= 4, `${shown.length} finals shown`);
    for (const segment of heard) assert.ok(stored.has(segment.id), `the question "${segment.text}" stored`);
    // Every attempt of a final sent its own id; the records the hung attempts made hold nothing.
    assert.deepEqual(new Set(uploads().map((entry) => JSON.parse(entry.body).id)), new Set(stored.keys()));
    for (const orphan of service.state.interviews.filter((interview) => !interview.finished)) assert.deepEqual(orphan.transcript, []);
    const ended = await snapshot();
    assert.deepEqual([ended.error, ended.isSaving, ended.isCapturing], ['', false, false]);
  });
});
