// What the live interview's end-to-end files share: the application with the interview page's
// driver (tests/web/fixtures/interview) run in its page, on the PulseAudio of
// tests/support/with-pulse.sh, against the fake service on 127.0.0.1:3000 (the test build's
// API origin) and its relay on 3001 in energy mode, and speech-like sound played into a sink.
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { issueAccessToken } from '../../tools/fake-service/routes/auth.mjs';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, fixtureScript, launch, waitFor } from './harness.mjs';

const run = promisify(execFile);
export const PULSE = process.env.CVN_PULSE_DIR;

// The application, the service and a scratch folder; `limits` shorten the page's own.
export async function openInterview({ prefix, limits }) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  const service = await startFakeService({ port: 3000, relayPort: 3001 });
  issueAccessToken(service, { token: 'tok-e2e', ttlSeconds: 3600 });
  service.state.relay.mode = 'energy';
  const app = await launch(APP, { env: { PULSE_SERVER: `unix:${PULSE}/native` } });
  service.state.relay.origin = await app.evaluate('location.origin');
  await app.evaluate(`window.__interviewOptions = { token: 'tok-e2e', limits: ${JSON.stringify(JSON.stringify(limits))} }; true`);
  await app.evaluate(`${await fixtureScript('interview')}; true`);
  await waitFor('the interview driver', () => app.evaluate('!!window.__interview'));
  return { app, service, dir };
}

export async function closeInterview({ app, service, dir }) {
  await app?.close();
  await service?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
}

// Speech-like sound (espeak-ng) played into one sink: "micsink" is the microphone, "spk" the
// speakers whose monitor is the system loopback.
export async function speak(sink, words, dir) {
  const file = path.join(dir, `${sink}.wav`);
  await run('espeak-ng', ['-w', file, words]);
  await run('paplay', [`--device=${sink}`, file], { env: { ...process.env, PULSE_SERVER: `unix:${PULSE}/native` } });
}
