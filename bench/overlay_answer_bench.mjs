// Streaming answer benchmark of the floating overlay, in Chromium (GPU off) on the overlay
// test page: a 20,000-character Markdown answer arrives in 20-character chunks, one chunk
// per frame. Per chunk it measures the main thread's work (the answer view's render, style
// and layout, and taking the chunk in) for the overlay and for the reference: the whole
// answer rendered again through react-markdown on every chunk. Each run is traced: the main
// thread's CPU time per chunk and per task (all of the frame's work, painting included)
// holds on a machine whose cores other processes share, where the wall-clock figures grow.
// Also counts main-thread tasks over 50 ms, window-mode passes per state change, and window
// or shortcut calls while an answer streams.
//   node bench/overlay_answer_bench.mjs            (under tests/support/with-x.sh for a display)
// Prints figures and ratios of one run; budgets: 16 ms per chunk at p95, no task over 50 ms.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHarness } from "../tests/web/harness.mjs";
import { WINDOW_COMMANDS, buildOverlayPage, overlayHost } from "../tests/web/overlay-host.mjs";

const ANSWER_LENGTH = 20000;
const CHUNK = 20;
const BUDGET_MS = 16;
const LONG_TASK_MS = 50;

export function typicalAnswer() {
  const sections = [];
  for (let i = 1; sections.join("").length < ANSWER_LENGTH; i += 1) {
    sections.push(
      `## ${i}. Design point ${i}\n\n`,
      `The service keeps **state ${i}** in a \`Map\` and answers in *O(log n)*; see [the notes](https://example.com/notes/${i}). `,
      "A second sentence explains the trade-off between latency and consistency in plain words.\n\n",
      `- first point of ${i}\n- second point with \`code\`\n  - a nested detail\n- third point\n\n`,
      "```ts\nfunction handle(request: Request): Response {\n  const value = cache.get(request.key);\n  return value ?? compute(request);\n}\n```\n\n",
      "| case | cost |\n| --- | --- |\n| hit | 1 ms |\n| miss | 40 ms |\n\n",
      `> Interviewers often ask about failure modes of step ${i}.\n\n`,
    );
  }
  return sections.join("").slice(0, ANSWER_LENGTH);
}

/** The worst case for splitting: one loose list, a single top-level block to the end. */
export function oneLooseList() {
  const items = [];
  for (let i = 1; items.join("").length < ANSWER_LENGTH; i += 1) {
    items.push(`${i}. **Point ${i}.** The answer explains one more aspect with a [link](https://example.com/${i}) and \`code\`.\n\n`);
  }
  return items.join("").slice(0, ANSWER_LENGTH);
}

/**
 * Runs `run` under a trace of the page's main thread and returns its result with the
 * thread's CPU time per chunk (between the page's chunk marks) and its tasks' CPU times.
 * CPU time, unlike the wall clock, does not grow when other processes take the cores.
 */
async function withMainThreadTrace(page, run) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["toplevel", "blink.user_timing", "__metadata"] },
    transferMode: "ReportEvents",
  });
  const result = await run();
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  const mainThreads = new Set(
    events
      .filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain")
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = (e) => mainThreads.has(`${e.pid}:${e.tid}`);
  const tasks = events
    .filter((e) => e.ph === "X" && onMain(e) && (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask"))
    .sort((a, b) => a.ts - b.ts);
  const marks = events.filter((e) => e.name === CHUNK_MARK && onMain(e)).map((e) => e.ts).sort((a, b) => a - b);
  const cpu = (task) => (task.tdur ?? task.dur) / 1000;
  // A task counts for the chunk in whose frame it starts.
  const perChunk = marks.slice(0, -1).map(() => 0);
  let next = 0;
  for (const task of tasks) {
    while (next < marks.length && marks[next] <= task.ts) next += 1;
    if (next >= 1 && next < marks.length) perChunk[next - 1] += cpu(task);
  }
  const streaming = tasks.filter((task) => marks.length > 1 && task.ts >= marks[0] && task.ts < marks.at(-1));
  return { ...result, cpuPerChunk: perChunk, taskCpu: streaming.map(cpu) };
}

const CHUNK_MARK = "cvn-bench-chunk";

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (value) => `${value.toFixed(2)} ms`;

async function main() {
  const outDir = await mkdtemp(path.join(tmpdir(), "cvn-overlay-bench-"));
  await buildOverlayPage(outDir);
  const harness = await startHarness({ root: outDir });
  try {
    const fake = overlayHost();
    const view = await harness.openPage({ host: fake.handlers, viewport: { width: 1280, height: 900 } });
    const { page } = view;
    await page.waitForFunction(() => window.__overlay?.modeCalls.length > 0);
    await page.evaluate(() => window.__overlay.set({ enabled: true }));
    await page.waitForFunction(() => window.__overlay.floating().shortcutsReady);
    await page.evaluate(() => window.__overlay.settled());

    const results = [];
    for (const [name, text] of [
      ["typical answer", typicalAnswer()],
      ["one loose list (worst case)", oneLooseList()],
    ]) {
      const measure = (mode) =>
        withMainThreadTrace(page, () => page.evaluate(([t, c, m]) => window.__overlay.bench(t, c, m), [text, CHUNK, mode]));
      const reference = await measure("reference");
      const overlay = await measure("overlay");
      const callsDuring = overlay.streamingCalls.filter((name) => WINDOW_COMMANDS.test(name)).length;
      if (process.env.CVN_BENCH_DEBUG) console.log(overlay.streamingCalls.filter((name) => WINDOW_COMMANDS.test(name)));
      const same = overlay.html === reference.html;
      results.push({ name, text, reference, overlay, callsDuring, same });
    }

    // Window-mode passes per state change: each pass sends set_floating_visibility once.
    const passes = async (change) => {
      await page.evaluate(() => window.__overlay.settled());
      const before = (await view.calls()).filter((call) => call.name === "set_floating_visibility").length;
      await page.evaluate((partial) => window.__overlay.set(partial), change);
      await page.evaluate(() => window.__overlay.settled());
      return (await view.calls()).filter((call) => call.name === "set_floating_visibility").length - before;
    };
    const changes = [
      ["clear the answer", { answer: "", referenceAnswer: null }],
      ["open settings", { settingsOpen: true }],
      ["close settings", { settingsOpen: false }],
      ["a live answer appears", { answer: "**Answer**" }],
      ["a screenshot answer appears", { answerSource: "screenshot", answer: "**Solved**", images: [] }],
      ["a screenshot is queued", { images: [{ id: "a", data: "data:image/png;base64,iVBORw0KGgo=" }] }],
    ];
    const passCounts = [];
    for (const [label, change] of changes) passCounts.push([label, await passes(change)]);

    console.log(`overlay answer streaming: ${ANSWER_LENGTH} characters in ${CHUNK}-character chunks, one per frame`);
    for (const { name, reference, overlay, callsDuring, same } of results) {
      const p95 = percentile(overlay.costs, 95);
      const refP95 = percentile(reference.costs, 95);
      console.log(`  ${name}:`);
      console.log(
        `    overlay   per chunk p50 ${ms(percentile(overlay.costs, 50))}, p95 ${ms(p95)}, max ${ms(Math.max(...overlay.costs))}; tasks over ${LONG_TASK_MS} ms: ${overlay.longTasks.length}`,
      );
      console.log(
        `    reference per chunk p50 ${ms(percentile(reference.costs, 50))}, p95 ${ms(refP95)}, max ${ms(Math.max(...reference.costs))}; tasks over ${LONG_TASK_MS} ms: ${reference.longTasks.length}`,
      );
      for (const [label, run] of [["overlay  ", overlay], ["reference", reference]]) {
        console.log(
          `    ${label} main-thread CPU per chunk p50 ${ms(percentile(run.cpuPerChunk, 50))}, p95 ${ms(percentile(run.cpuPerChunk, 95))}, max ${ms(Math.max(...run.cpuPerChunk))}; tasks over ${LONG_TASK_MS} ms of CPU: ${run.taskCpu.filter((t) => t > LONG_TASK_MS).length} (longest ${ms(Math.max(...run.taskCpu))})`,
        );
      }
      const cpuP95 = percentile(overlay.cpuPerChunk, 95);
      console.log(
        `    CPU p95 / budget ${(cpuP95 / BUDGET_MS).toFixed(2)}; reference CPU p95 / overlay CPU p95 ${(percentile(reference.cpuPerChunk, 95) / cpuP95).toFixed(1)}; wall p95 / budget ${(p95 / BUDGET_MS).toFixed(2)}; reference p95 / overlay p95 ${(refP95 / p95).toFixed(1)}; same DOM as the reference: ${same}; window or shortcut calls while streaming: ${callsDuring}`,
      );
    }
    console.log(`  window-mode passes per state change (at most 2): ${passCounts.map(([l, n]) => `${l} ${n}`).join(", ")}`);
    await view.close();
  } finally {
    await harness.close();
    await rm(outDir, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
