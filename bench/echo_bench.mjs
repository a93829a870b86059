// Echo reconciliation per transcript update in a long interview: 1,200 segments per source,
// 3 s apart, against the literal algorithm on the same data.
//
//   node bench/echo_bench.mjs [--segments 1200] [--reference-updates 20]
//
// The transcript is built to make the work hard: long texts of similar lengths on both lanes
// (so the length rules let most pairs through to the common-subsequence count), half of the
// microphone segments echoes of the interviewer (some split in two). The measured updates are
// those of a live interview at that length: the newest utterances arrive as growing partials
// and then their finals, each update running over the whole list with the cache the controller
// holds. The last line prints p50/p95/max, the literal algorithm's p95 and the ratio.
import { performance } from "node:perf_hooks";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
};
const PER_SOURCE = argument("--segments", 1200);
const REFERENCE_UPDATES = argument("--reference-updates", 20);
const STREAMED = 40; // utterances per source that arrive while measuring
const PARTIALS = 5; // partial results before each final

const load = async (file) => (await runnerImport(path.join(ROOT, file), { configFile: false, logLevel: "silent" })).module;
const { EchoCache, removeMicrophoneEchoes } = await load("web/src/interview/echo.ts");
const { referenceRemoveMicrophoneEchoes } = await load("web/src/interview/echoReference.ts");

let seed = 12345;
const random = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};
const WORDS = [
  "distributed", "cache", "consistency", "latency", "throughput", "partition", "replica", "leader", "election",
  "queue", "backpressure", "retry", "idempotent", "schema", "migration", "index", "shard", "经验", "项目", "架构",
  "性能", "优化", "数据库", "团队", "沟通", "设计",
];
function sentence(length) {
  const words = [];
  let size = 0;
  while (size < length) {
    const word = WORDS[Math.floor(random() * WORDS.length)];
    words.push(word);
    size += word.length + 1;
  }
  return `${words.join(" ")}.`;
}
function perturb(text) {
  const cut = Math.floor(random() * 4);
  return text.slice(0, text.length - cut).toUpperCase();
}

// Utterances in time order, each with its partial texts and its final text.
const utterances = [];
for (let i = 0; i < PER_SOURCE; i += 1) {
  const question = sentence(120 + Math.floor(random() * 130));
  utterances.push({ id: `s${i}`, source: "system", startedAt: i * 3000, text: question });
  const echo = random() < 0.5;
  const text = echo ? perturb(question) : sentence(question.length * (0.8 + random() * 0.3));
  utterances.push({ id: `m${i}`, source: "microphone", startedAt: i * 3000 + 1500, text });
}
const final = (utterance) => ({ id: utterance.id, source: utterance.source, text: utterance.text, committed: true, startedAt: utterance.startedAt });
const partial = (utterance, share) => ({
  ...final(utterance),
  text: utterance.text.slice(0, Math.max(1, Math.floor(utterance.text.length * share))),
  committed: false,
});

const base = utterances.slice(0, utterances.length - 2 * STREAMED).map(final);
const lists = [];
let list = base;
for (const utterance of utterances.slice(utterances.length - 2 * STREAMED)) {
  const others = list;
  for (let k = 1; k <= PARTIALS; k += 1) lists.push([...others, partial(utterance, k / (PARTIALS + 1))]);
  list = [...others, final(utterance)];
  lists.push(list);
}

const cache = new EchoCache();
const coldStart = performance.now();
removeMicrophoneEchoes(base, cache);
const cold = performance.now() - coldStart;

const times = [];
let hidden = 0;
for (const update of lists) {
  const start = performance.now();
  const shown = removeMicrophoneEchoes(update, cache);
  times.push(performance.now() - start);
  hidden = update.length - shown.length;
}

// The literal algorithm on the same updates, spread over the run; results must agree.
const referenceTimes = [];
const step = Math.max(1, Math.floor(lists.length / REFERENCE_UPDATES));
for (let i = 0; i < lists.length && referenceTimes.length < REFERENCE_UPDATES; i += step) {
  const start = performance.now();
  const expected = referenceRemoveMicrophoneEchoes(lists[i]);
  referenceTimes.push(performance.now() - start);
  const actual = removeMicrophoneEchoes(lists[i], cache);
  if (expected.length !== actual.length || expected.some((segment, at) => segment !== actual[at])) {
    throw new Error(`results differ at update ${i}`);
  }
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => value.toFixed(2);
const p95 = quantile(times, 0.95);
const referenceP95 = quantile(referenceTimes, 0.95);
console.log(`transcript: ${PER_SOURCE} segments per source, ${hidden} echoes hidden at the end; ${lists.length} updates measured`);
console.log(`cold pass over the full list with an empty cache: ${ms(cold)} ms`);
console.log(
  `echo reconciliation per update at ${PER_SOURCE} segments per source: p50 ${ms(quantile(times, 0.5))} ms, ` +
    `p95 ${ms(p95)} ms, max ${ms(Math.max(...times))} ms (limit 10 ms); literal algorithm p95 ${ms(referenceP95)} ms ` +
    `over ${referenceTimes.length} updates; ratio ${(referenceP95 / p95).toFixed(0)}x`,
);
