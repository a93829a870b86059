// Screenshot benchmark of the page, in Chromium (GPU off) on the solver's test page
// (tests/web/fixtures/screenshot):
//  1. crop and encode of a 3840 × 2160 capture, as the cropper keeps a selection: a desktop-
//     like capture (windows, text, flat colours) and the worst case, a noisy capture whose
//     crop needs the PNG and all three JPEG qualities; each against the budget (1 s and
//     2.5 s) and against a reference that encodes with the synchronous toDataURL; the longest
//     main-thread task during each run (budget 250 ms);
//  2. memory: five of the largest images the host can answer (JPEGs just under 2,000,000
//     bytes) queued and each shown, then the queue cleared: the renderer's memory against its
//     start (budget: back within 10 MB).
//   node bench/screenshot_page_bench.mjs
// Prints the figures and ratios of one run.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { buildFixture, startHarness } from "../tests/web/harness.mjs";

const WIDTH = 3840;
const HEIGHT = 2160;
const RUNS = 3;
const TASK_BUDGET_MS = 250;
const MEMORY_BUDGET_MB = 10;

// In the page: draws a capture, encodes it as the host would (PNG, else JPEG within the bound)
// and crops it through the cropper's own code, timing each run and watching long tasks.
function pageBench([kind, width, height, runs]) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (kind === "desktop") {
    context.fillStyle = "#1e1e2a";
    context.fillRect(0, 0, width, height);
    for (let w = 0; w < 4; w += 1) {
      const x = 80 + w * 560;
      const y = 60 + (w % 3) * 420;
      context.fillStyle = w % 2 ? "#ffffff" : "#f3f4f6";
      context.fillRect(x, y, 1400, 1100);
      context.fillStyle = "#2563eb";
      context.fillRect(x, y, 1400, 44);
      context.fillStyle = "#111827";
      context.font = "22px monospace";
      for (let line = 0; line < 30; line += 1) {
        context.fillText(`${line + 1}  for (let i = 0; i < nums.length; i += 1) { seen.set(nums[i], i); } // ${w}`, x + 24, y + 90 + line * 25);
      }
    }
  } else {
    // Photo-like noise: every pixel differs, yet a JPEG at 85 still fits the bound.
    const image = context.createImageData(width, height);
    const random = new Uint8Array(65_536);
    for (let i = 0, r = random.length; i < image.data.length; i += 4, r += 1) {
      if (r === random.length) {
        crypto.getRandomValues(random);
        r = 0;
      }
      const p = i / 4;
      const base = ((p % width) / width) * 160 + 40;
      const grain = (random[r] - 128) / 10;
      image.data[i] = base + grain;
      image.data[i + 1] = 120 + grain;
      image.data[i + 2] = 255 - base + grain;
      image.data[i + 3] = 255;
    }
    context.putImageData(image, 0, 0);
  }
  return (async () => {
    const { cropImage } = window.cvnBench;
    // As the host answers: a PNG when it fits the bound, else a JPEG.
    let capture = canvas.toDataURL("image/png");
    if (Math.ceil(((capture.length - 22) * 3) / 4) > 2_000_000) capture = canvas.toDataURL("image/jpeg", 0.85);
    const image = new Image();
    image.src = capture;
    await image.decode();
    const whole = { x: 0, y: 0, width: 1, height: 1 };
    const longest = [];
    const longestReference = [];
    let current = 0;
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) current = Math.max(current, entry.duration);
    });
    observer.observe({ entryTypes: ["longtask"] });
    const ours = [];
    const reference = [];
    let result = null;
    for (let run = 0; run < runs; run += 1) {
      current = 0;
      const started = performance.now();
      result = await cropImage(image, whole);
      ours.push(performance.now() - started);
      await new Promise((resolve) => setTimeout(resolve, 100));
      longest.push(current);
      // Reference: the same copy, encoded with the synchronous toDataURL ladder.
      current = 0;
      const startedReference = performance.now();
      const copy = document.createElement("canvas");
      copy.width = image.naturalWidth;
      copy.height = image.naturalHeight;
      copy.getContext("2d").drawImage(image, 0, 0);
      let url = copy.toDataURL("image/png");
      for (const quality of [0.95, 0.9, 0.85]) {
        if (Math.ceil(((url.length - url.indexOf(",") - 1) * 3) / 4) <= 2_000_000) break;
        url = copy.toDataURL("image/jpeg", quality);
      }
      reference.push(performance.now() - startedReference);
      copy.width = 0;
      await new Promise((resolve) => setTimeout(resolve, 100));
      longestReference.push(current);
    }
    observer.disconnect();
    return {
      ours,
      reference,
      longest,
      longestReference,
      captureBytes: Math.ceil(((capture.length - 23) * 3) / 4),
      result: result ? result.slice(0, result.indexOf(",")) : null,
    };
  })();
}

// Proportional set size of this process tree's renderers (the page's own renderer).
function rendererMemoryMb() {
  const children = new Map();
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(pid, parent);
    } catch {
      // Gone meanwhile.
    }
  }
  const descends = (pid) => {
    for (let at = Number(pid); at > 1; at = children.get(String(at)) ?? 0) if (at === process.pid) return true;
    return false;
  };
  let total = 0;
  for (const pid of children.keys()) {
    try {
      if (!descends(pid) || !readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      const pss = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      total += pss ? Number(pss[1]) : 0;
    } catch {
      // Gone meanwhile.
    }
  }
  return total / 1024;
}

const captures = [];

async function measureMemory(view) {
  const { page } = view;
  await page.waitForFunction(() => window.cvnTest?.solver.displayId === 1);
  const largest = await page.evaluate(async ([width, height]) => {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    const urls = [];
    for (let n = 0; n < 5; n += 1) {
      const image = context.createImageData(width, height);
      const random = new Uint8Array(65_536);
      for (let offset = 0; offset < image.data.length; offset += random.length) {
        crypto.getRandomValues(random);
        image.data.set(random.subarray(0, Math.min(random.length, image.data.length - offset)), offset);
      }
      context.putImageData(image, 0, 0);
      urls.push(canvas.toDataURL("image/jpeg", 0.85));
    }
    canvas.width = 0;
    return urls;
  }, [1900, 1500]);
  captures.push(...largest);
  const cdp = await view.context.newCDPSession(page);
  const pause = (ms) => page.evaluate((t) => new Promise((resolve) => setTimeout(resolve, t)), ms);
  const collect = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    await pause(2000);
    await cdp.send("HeapProfiler.collectGarbage");
  };
  const heapMb = async () => (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
  await collect();
  const start = rendererMemoryMb();
  const startHeap = await heapMb();
  for (let n = 0; n < 5; n += 1) {
    await page.evaluate(() => window.cvnTest.solver.capture());
    await page.waitForFunction((count) => window.cvnTest.solver.images.length === count && window.cvnTest.solver.busy === "", n + 1);
  }
  for (let n = 0; n < 5; n += 1) {
    await page.evaluate((index) => window.cvnTest.solver.setSelected(index), n);
    await page.locator(".screenshot-crop-image").evaluate((element) => element.decode());
  }
  const full = rendererMemoryMb();
  const fullHeap = await heapMb();
  await page.evaluate(() => window.cvnTest.solver.clear());
  await collect();
  const cleared = rendererMemoryMb();
  const clearedHeap = await heapMb();
  await pause(10_000);
  await collect();
  const later = rendererMemoryMb();
  // What the engine still keeps for itself (decoded images, allocator pages) it gives back
  // when the system asks for memory.
  await cdp.send("Memory.simulatePressureNotification", { level: "critical" });
  await collect();
  const pressed = rendererMemoryMb();
  const sizes = largest.map((url) => Math.ceil(((url.length - 23) * 3) / 4));
  console.log(`  memory: five JPEGs of ${sizes.join(", ")} bytes queued and shown, then cleared`);
  console.log(
    `    renderer ${start.toFixed(1)} MB at start, ${full.toFixed(1)} MB queued, ${cleared.toFixed(1)} MB cleared, ` +
      `${later.toFixed(1)} MB 10 s later, ${pressed.toFixed(1)} MB after a memory-pressure signal`,
  );
  console.log(`    page's own (JS heap) ${startHeap.toFixed(1)} MB, ${fullHeap.toFixed(1)} MB, ${clearedHeap.toFixed(1)} MB`);
  console.log(
    `    after clearing - start: ${(later - start).toFixed(1)} MB (${((later - start) / MEMORY_BUDGET_MB).toFixed(2)} of the ${MEMORY_BUDGET_MB} MB budget), ` +
      `after the signal ${(pressed - start).toFixed(1)} MB (${((pressed - start) / MEMORY_BUDGET_MB).toFixed(2)}); the page's own ${(clearedHeap - startHeap).toFixed(1)} MB`,
  );
}

const fmt = (values) => values.map((value) => value.toFixed(0)).join(", ");
const worst = (values) => Math.max(...values);

async function main() {
  const fixture = await buildFixture("screenshot", { __CVN_API_ORIGIN__: JSON.stringify("http://127.0.0.1:9") });
  const harness = await startHarness({ root: fixture.outDir });
  try {
    const host = {
      list_screenshot_displays: () => [{ id: 1, name: "bench", width: WIDTH, height: HEIGHT, primary: true }],
      capture_screenshot: () => captures.shift() ?? null,
    };
    const view = await harness.openPage({ path: "/?bench=1", viewport: { width: 1280, height: 900 }, host });
    const { page } = view;
    await page.waitForFunction(() => window.cvnTest?.solver.displayId === 1 && window.cvnBench);

    console.log(`screenshot crop and encode: ${WIDTH} × ${HEIGHT}, whole image kept, ${RUNS} runs each`);
    for (const [kind, budget] of [["desktop", 1000], ["noise", 2500]]) {
      const result = await page.evaluate(pageBench, [kind, WIDTH, HEIGHT, RUNS]);
      console.log(`  ${kind === "desktop" ? "desktop-like" : "noisy (worst case)"} capture of ${result.captureBytes} bytes -> ${result.result}`);
      console.log(`    ours      ${fmt(result.ours)} ms; worst / budget ${budget} ms: ${(worst(result.ours) / budget).toFixed(2)}`);
      console.log(`    reference ${fmt(result.reference)} ms (synchronous toDataURL); ours / reference ${(worst(result.ours) / worst(result.reference)).toFixed(2)}`);
      console.log(`    longest main-thread task ${fmt(result.longest)} ms; worst / ${TASK_BUDGET_MS} ms: ${(worst(result.longest) / TASK_BUDGET_MS).toFixed(2)}; reference ${fmt(result.longestReference)} ms`);
    }

    await view.close();

    // Five of the largest images the host answers, each shown in the cropper, then cleared, in
    // a page of its own so that nothing of the runs above is counted.
    const memory = await harness.openPage({ path: "/?bench=2", viewport: { width: 1280, height: 900 }, host });
    await measureMemory(memory);
    await memory.close();
  } finally {
    await harness.close();
    await fixture.remove();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
