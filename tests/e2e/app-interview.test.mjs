// needs: pulse
// A live interview in the real application: its capture session on PulseAudio null sinks
// (tests/support/with-pulse.sh, which run.sh gives this file by its first line), its HTTP and
// websocket services, the fake service on 127.0.0.1:3000 (the test build's API origin) and
// the fake relay on 3001 in energy mode, which answers for whichever channel carries sound.
// The live interview page (tests/web/fixtures/interview) is built as one script and run in
// the application's page over the DevTools protocol, so the page's own code drives the real
// host from start to finish. The host pings the relay every second and cuts a connection off
// when 5 s pass without a pong (shortened from 5 s and 15 s).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { PULSE, closeInterview, openInterview, speak } from './interview.mjs';

const LIMITS = { closingResultsMs: 1500, relayPingIntervalMs: 1000, relayPongTimeoutMs: 5000 };

describe('a live interview through the real host', { skip: !PULSE && 'needs tests/support/with-pulse.sh' }, () => {
  let app;
  let service;
  let dir;
  before(async () => {
    ({ app, service, dir } = await openInterview({ prefix: 'cvn-interview-e2e-', limits: LIMITS }));
  });
  after(() => closeInterview({ app, service, dir }));

  const snapshot = () => app.evaluate('window.__interview.snapshot()');
  const segmentsOf = async (source) => (await snapshot()).segments.filter((segment) => segment.source === source);

  test('the device and service check answers through the real commands', async (t) => {
    const probe = await app.invoke('run_preflight');
    if (!probe.ok && /not found/.test(probe.error)) return t.skip('run_preflight is not in this build yet');
    await app.evaluate('window.__interview.preflight()');
    const { preflight } = await snapshot();
    assert.deepEqual(preflight.items.filter((item) => item.id === 'network' || item.id === 'asr').map((item) => item.status), ['ready', 'ready']);
  });

  test('sound on each sink reaches its own channel; the interview is stored and finished', async () => {
    await app.evaluate('window.__interview.start()');
    const started = await snapshot();
    assert.deepEqual([started.error, started.isCapturing, started.connection], ['', true, 'online']);
    const [connection] = service.relay.connections();
    assert.equal(connection.status, 'accepted');
    assert.equal(connection.origin, service.state.relay.origin);
    assert.deepEqual([connection.query.multichannel, connection.query.channels], [['true'], ['2']]);

    await speak('micsink', 'I led the billing rewrite last year', dir);
    await waitFor('the candidate lane', async () => (await segmentsOf('microphone')).some((segment) => segment.committed), 15000);
    assert.deepEqual(await segmentsOf('system'), []);

    const candidate = await segmentsOf('microphone');
    await speak('spk', 'Tell me about a project you led', dir);
    await waitFor('the interviewer lane', async () => (await segmentsOf('system')).some((segment) => segment.committed), 15000);
    assert.deepEqual(await segmentsOf('microphone'), candidate, 'the speakers reached the interviewer lane only');
    await waitFor('the automatic answer', async () => (await snapshot()).answer !== '', 15000);

    await app.evaluate('window.__interview.stop()');
    const ended = service.relay.connections()[0];
    assert.equal(ended.badFrames, 0);
    assert.ok(ended.frames > 100, `${ended.frames} frames`);
    assert.equal(ended.doneAtFrame, ended.frames);
    assert.deepEqual(ended.texts.at(-1), { type: 'audio.done' });
    await waitFor('the relay closed', () => service.relay.connections()[0].closed);
    // Loud frames on one channel only, per phase.
    const frames = service.relay.frames(ended.id);
    assert.ok(frames.some((frame) => frame.peak[0] > 1000 && frame.peak[1] < 300), 'microphone alone');
    assert.ok(frames.some((frame) => frame.peak[1] > 1000 && frame.peak[0] < 300), 'speakers alone');

    const [interview] = service.state.interviews;
    assert.deepEqual(interview.transcript.map((segment) => segment.source).sort(), ['microphone', 'system']);
    assert.ok(interview.finished.durationSeconds >= 1);
    assert.equal((await snapshot()).error, '');
  });

  test('a relay that stops reading mid-question is cut off and replaced; the words so far are kept, the next ones are a new utterance', async () => {
    const before = service.relay.connections().length;
    await app.evaluate('window.__interview.start()');
    const [first] = await service.relay.waitFor(() => service.relay.connections().slice(before).filter((entry) => entry.status === 'accepted'));
    const speaking = speak('spk', 'Can you tell me about a time when you disagreed with your manager, and what you did about it', dir);
    const partial = await waitFor('the question in progress', async () => (await segmentsOf('system')).find((segment) => !segment.committed), 15000);
    service.relay.setReading(false, first.id);

    // The host hears no pong, cuts the connection off, and the page opens another with a
    // fresh token.
    const second = await service.relay.waitFor(
      () => service.relay.connections().find((entry) => entry.id > first.id && entry.status === 'accepted'),
      20000,
    );
    assert.notEqual(second.token, first.token);
    const kept = await waitFor('the words so far as a final', async () =>
      (await segmentsOf('system')).find((segment) => segment.id === partial.id && segment.committed), 5000);
    assert.ok(kept.text.length > 0);
    await waitFor('online again', async () => (await snapshot()).connection === 'online', 5000);

    await speaking;
    await speak('spk', 'Tell me about a project you led', dir);
    const next = await waitFor('a result of the new connection', async () =>
      (await segmentsOf('system')).find((segment) => segment.id !== partial.id && segment.committed), 15000);
    assert.ok(service.relay.connections().find((entry) => entry.id === second.id).frames > 0);

    await app.evaluate('window.__interview.stop()');
    const interview = service.state.interviews.at(-1);
    const stored = interview.transcript.filter((segment) => segment.source === 'system');
    assert.deepEqual(stored.map((segment) => segment.id).slice(0, 2), [partial.id, next.id]);
    assert.equal(stored[0].text, kept.text);
    assert.ok(interview.finished);
    assert.equal((await snapshot()).error, '');
  });
});
