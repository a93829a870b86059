// A review report exported from the review page of the real application: the page
// (tests/web/fixtures/review, built as one script and run in the application's page over the
// DevTools protocol) talks to the fake service on 127.0.0.1:3000 through the host's HTTP
// service and saves through the host's save_text_download into the XDG Downloads folder of
// a home of its own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { issueAccessToken } from '../../tools/fake-service/routes/auth.mjs';
import { startFakeService } from '../../tools/fake-service/server.mjs';
import { APP, fixtureScript, launch, waitFor } from './harness.mjs';

const REPORT = {
  overall: null,
  summary: 'Clear answers.',
  limitations: [],
  dimensions: { communication: { score: 80, reason: 'Calm.', evidence: [{ sourceId: 'transcript-s1', quote: 'A race\nin the cache' }] } },
  strengths: ['Examples'],
  improvements: ['Lead with the result'],
  questions: [{ question: 'A hard bug?', score: 70, candidateAnswer: 'A race', assessment: 'Good.', evidence: [], nextStep: 'Add numbers.' }],
};
const MARKDOWN = [
  '# 面试复盘',
  '2026-03-01T10:00:00.000Z',
  '总分: N/A/100',
  'Clear answers.',
  '## 沟通清晰度 — 80\nCalm.\n> A race\n> in the cache [transcript-s1]',
  '## 优势\nExamples',
  '## 改进\nLead with the result',
  '## A hard bug?\nA race\nGood.\nAdd numbers.',
].join('\n\n');

describe('the review page in the application', () => {
  const home = mkdtempSync(path.join(os.tmpdir(), 'cvn-review-home-'));
  const downloads = path.join(home, 'Downloads');
  let app;
  let service;

  before(async () => {
    mkdirSync(path.join(home, '.config'), { recursive: true });
    mkdirSync(downloads);
    writeFileSync(path.join(home, '.config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    service = await startFakeService({ port: 3000 });
    issueAccessToken(service, { token: 'tok-e2e', ttlSeconds: 3600 });
    service.state.interviews.push({
      id: 'x/y z',
      body: { title: 'Systems interview' },
      createdAt: '2026-03-01T09:00:00.000Z',
      transcript: [{ id: 's1', source: 'microphone', text: 'A race in the cache', startedAt: 1 }],
      turnRequests: [],
      turns: [{ question: 'A hard bug?', userAnswer: 'A race', assistantAnswer: 'STAR' }],
      finished: { durationSeconds: 600, at: 0 },
    });
    service.state.reviews['x/y z'] = { review: { createdAt: '2026-03-01T10:00:00.000Z', report: REPORT } };
    app = await launch(APP, { env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
    await app.evaluate(`window.__reviewOptions = { token: 'tok-e2e', locale: 'zh' }; true`);
    await app.evaluate(`${await fixtureScript('review')}; true`);
    await waitFor('the review report', () => app.evaluate(`!!document.querySelector('#review-fixture .review-report')`));
  });
  after(async () => {
    await app?.close();
    await service?.close();
    rmSync(home, { recursive: true, force: true });
  });

  // The saved line of the panel; a save it reports as failed is what a timed-out wait names.
  const savedLine = async () => {
    const shown = await app.evaluate(`[document.querySelector('#review-fixture .review-saved')?.textContent ?? '',
      document.querySelector('#review-fixture .review-error')?.textContent ?? '']`);
    assert.equal(shown[1], '', 'the panel reports the save as failed');
    return shown[0];
  };
  const download = () => app.evaluate(`[...document.querySelectorAll('#review-fixture button')]
    .find((button) => button.textContent === '下载报告').click(); true`);

  test('an exported review lands in Downloads under its name; a second export never overwrites it', async () => {
    await download();
    const first = await waitFor('the saved path', async () => /^报告已保存：(.+)$/.exec(await savedLine())?.[1]);
    assert.equal(path.dirname(first), downloads);
    assert.match(path.basename(first), /^\d{13}-interview-review-x_y_z\.md$/);
    assert.equal(readFileSync(first, 'utf8'), MARKDOWN);
    const firstWritten = statSync(first).mtimeMs;

    // The second export of the same name gets a file of its own.
    await download();
    const second = await waitFor('a second path', async () => {
      const shown = /^报告已保存：(.+)$/.exec(await savedLine())?.[1];
      return shown !== first && shown;
    });
    assert.match(path.basename(second), /^\d{13}-interview-review-x_y_z\.md$/);
    assert.equal(readFileSync(second, 'utf8'), MARKDOWN);
    assert.equal(readFileSync(first, 'utf8'), MARKDOWN);
    assert.equal(statSync(first).mtimeMs, firstWritten);
    assert.deepEqual(readdirSync(downloads).sort(), [path.basename(first), path.basename(second)].sort());
    assert.equal(await app.evaluate(`document.querySelector('#review-fixture .review-error')?.textContent ?? ''`), '');
  });
});
