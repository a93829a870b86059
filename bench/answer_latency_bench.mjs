// Final interviewer segment -> answer request, while the candidate's partials stream at 5 per
// second, on a long transcript: the live interview page in Chromium (tests/web/fixtures/
// interview) with the fake relay and the fake service, the host's HTTP and websocket services
// forwarded from Node as in the page tests.
//
//   node bench/answer_latency_bench.mjs [--preload 1200] [--spacing 50] [--questions 30]
// (inside a network namespace of its own, as the tests: the relay and service use loopback)
//
// The relay first sends `preload` finals (both lanes, half of the microphone ones echoes of
// the interviewer) `spacing` ms apart, far denser than speech, so every update has a large
// transcript to reconcile. Then, 3 s apart, each question arrives as a final on the system
// lane while partials of the candidate arrive every 200 ms. The time from the relay sending
// the final to the service receiving the answer request is measured in one process clock; its
// floor is the 800 ms debounce. The last line prints p50/p95/max and the overhead.
import { issueAccessToken } from "../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../tools/fake-service/server.mjs";
import { buildFixture, startHarness } from "../tests/web/harness.mjs";
import { hostHttp } from "../tests/web/host-http.mjs";
import { hostWebSocket } from "../tests/web/host-websocket.mjs";

const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
};
const PRELOAD = argument("--preload", 1200);
const SPACING = argument("--spacing", 50);
const QUESTIONS = argument("--questions", 30);
const QUESTION_GAP = 3_000;
const PARTIAL_EVERY = 200;
const DEBOUNCE = 800;

const result = (channel, text, final = false) => ({ channel, text, final, speech: final });

function script() {
  const entries = [];
  let previousQuestion = "";
  for (let i = 0; i < PRELOAD; i += 1) {
    const system = i % 2 === 0;
    const text = system
      ? `Earlier question ${i} about caching layers, consistency and failure handling in service ${i}?`
      : i % 4 === 1
        ? previousQuestion.toUpperCase()
        : `My earlier answer ${i} covered the rollout plan, the metrics we watched and what broke.`;
    if (system) previousQuestion = text;
    entries.push({ atMs: i * SPACING, ...result(system ? 1 : 0, text, true) });
  }
  const start = PRELOAD * SPACING + 2_000;
  for (let q = 0; q < QUESTIONS; q += 1) {
    const at = start + q * QUESTION_GAP;
    entries.push({ atMs: at, ...result(1, `Question ${q}: how would you design the storage for feature ${q}?`, true), question: q });
    for (let k = 1; at + k * PARTIAL_EVERY < at + QUESTION_GAP - 100; k += 1) {
      entries.push({ atMs: at + k * PARTIAL_EVERY, ...result(0, `I would start with part ${k} of the design for ${q}`) });
    }
  }
  return { entries, end: start + QUESTIONS * QUESTION_GAP + 1_000 };
}

const service = await startFakeService({ port: 0 });
let fixture;
let harness;
try {
  fixture = await buildFixture("interview", { __CVN_API_ORIGIN__: JSON.stringify(service.url), __CVN_ALLOW_LOCAL_ORIGINS__: "true" });
  harness = await startHarness({ root: fixture.outDir });
  const { entries, end } = script();
  issueAccessToken(service, { token: "tok", ttlSeconds: 3600 });
  service.state.relay.script = entries;
  service.state.answer.delayMs = 5;
  const sockets = hostWebSocket();
  const query = new URLSearchParams({ token: "tok", quiet: "1", limits: JSON.stringify({ closingResultsMs: 200 }) });
  const view = await harness.openPage({
    path: `/?${query}`,
    host: { ...hostHttp([service.url]), ...sockets.handlers, start_capture: () => null, stop_capture: () => null },
  });
  await view.page.waitForFunction(() => Boolean(window.__interview));
  await view.page.evaluate(() => window.__interview.start());
  await new Promise((resolve) => setTimeout(resolve, end));

  const [connection] = service.relay.connections();
  const turns = service.log().filter((entry) => entry.method === "POST" && entry.path.endsWith("/turn"));
  const delays = [];
  for (const sent of connection.sent.filter((entry) => entry.question !== undefined)) {
    const text = `Question ${sent.question}:`;
    const request = turns.find((entry) => JSON.parse(entry.body).currentQuestion.startsWith(text));
    if (!request) throw new Error(`no answer request for question ${sent.question}`);
    delays.push(request.time - sent.time);
  }
  const segments = await view.page.evaluate(() => window.__interview.snapshot().segments.length);
  await view.page.evaluate(() => window.__interview.stop());
  sockets.closeAll();
  if (view.errors.length) throw new Error(`page errors: ${view.errors.join("; ")}`);

  console.log(`delays (ms): ${delays.join(" ")}`);
  const sorted = [...delays].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`transcript: ${segments} segments shown at the end (${PRELOAD} preloaded ${SPACING} ms apart); ${delays.length} questions`);
  console.log(
    `final -> answer request while partials stream at ${1000 / PARTIAL_EVERY}/s: p50 ${pick(0.5)} ms, p95 ${pick(0.95)} ms, ` +
      `max ${sorted.at(-1)} ms (floor: the ${DEBOUNCE} ms debounce, limit 850 ms; overhead p95 ${pick(0.95) - DEBOUNCE} ms)`,
  );
} finally {
  await harness?.close();
  await service.close();
  await fixture?.remove();
}
