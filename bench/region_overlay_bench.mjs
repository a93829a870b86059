// Region overlay benchmark: how long after a region capture is chosen the user sees that it
// has begun, in the real application (build-test/corvane-desktop) on a 1920 × 1080 Xvfb with
// openbox, once without a compositing manager (the display is photographed before the
// selection window shows) and once with xcompmgr (a transparent window, no photograph).
//
// Each run does what the screenshot solver does on a click: hide the main window, wait
// 180 ms, call capture_screenshot with region true. Measured from the click, in one clock:
//  - the first sign on the screen: the first change of a pixel at the top centre, where the
//    busy sign (first the window system's own, then the selection window's) and then its
//    page's hint bar are drawn
//    (build-test/bench/screen_pixel_watch reads it about every 2 ms);
//  - the overlay ready: the selection page's first contentful paint (its hint bar drawn).
// Prints the median and the worst of each and their ratios to the half-second budget, and
// the part of them before the capture call (the hide and the 180 ms wait: a hidden page's
// timers are slowed by the engine, so this part may be far above 180 ms).
//   bench/region_overlay_bench.sh [runs]      (default 8 runs for each desktop)
// CVN_E2E_APP names another build of the application (an older one, for a comparison).
import { spawn } from "node:child_process";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import CDP from "chrome-remote-interface";
import { APP, ROOT, launch, sh, waitFor } from "../tests/e2e/harness.mjs";

const RUNS = Number(process.argv[2] || 8);
const BUDGET_MS = 500;
const HIDE_DELAY_MS = 180;  // the solver's wait between hiding its window and the capture
const IDLE_MS = 2000;  // between runs: the last selection window's page has gone
const DESKTOP = "#3080c0";
// Inside the busy sign, left of its dots; the hint bar covers the same place.
const PROBE = [934, 42];
const WATCH = path.join(process.env.CORVANE_TEST_BUILD || path.join(ROOT, "build-test"), "bench/screen_pixel_watch");

// The first time the probed pixel changed, as the watcher saw it (Unix ms), once `ready`.
function watchPixel() {
  const child = spawn(WATCH, [String(PROBE[0]), String(PROBE[1]), "30"], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  return {
    ready: () => waitFor("the pixel watcher", () => out.startsWith("ready"), 5000, 5),
    firstChange: () => {
      const line = out.split("\n").find((l) => /^\d+ /.test(l));
      return line ? Number(line.split(" ")[0]) : null;
    },
    stop: () => child.stdin.end(),
  };
}

async function measure(app, displayId) {
  const watch = watchPixel();
  await watch.ready();
  const { clicked, called } = await app.evaluate(`(async () => {
    const clicked = Date.now();
    await window.__CVN_HOST__.invoke('plugin:window|hide', { label: 'main' });
    await new Promise((resolve) => setTimeout(resolve, ${HIDE_DELAY_MS}));
    window.__r = null;
    const called = Date.now();
    window.__CVN_HOST__.invoke('capture_screenshot', { displayId: ${displayId}, region: true })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
      .then((result) => { window.__r = result; });
    return { clicked, called };
  })()`);
  const target = await waitFor("the selection page", async () =>
    (await CDP.List({ host: "127.0.0.1", port: app.port })).find((t) => t.url.endsWith("#capture-region")), 20000, 10);
  const client = await CDP({ host: "127.0.0.1", port: app.port, target: target.id });
  await client.Runtime.enable();
  const evaluate = async (expression) =>
    (await client.Runtime.evaluate({ expression, returnByValue: true })).result.value;
  const painted = await waitFor("its first contentful paint", () => evaluate(`(() => {
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    return paint ? performance.timeOrigin + paint.startTime : 0;
  })()`), 30000, 20);
  const sign = await waitFor("a change on the screen", () => watch.firstChange(), 10000, 10);
  watch.stop();
  await client.Runtime.evaluate({ expression: `window.__CVN_HOST__.invoke('finish_region_capture', { selection: null }); true` })
    .catch(() => {});
  await waitFor("the capture's end", () => app.evaluate("window.__r"), 20000);
  await client.close().catch(() => {});
  await app.invoke("plugin:window|show", "{ label: 'main' }");
  return { sign: sign - clicked, ready: Math.round(painted - clicked), call: called - clicked };
}

async function desktop(name, compositor) {
  const manager = compositor ? spawn("xcompmgr", [], { stdio: "ignore" }) : null;
  if (manager) await sleep(1500);  // xcompmgr says nothing once it has taken the screen
  const app = await launch(APP);
  try {
    const displayId = (await app.invoke("list_screenshot_displays")).value[0].id;
    await measure(app, displayId);  // the first run warms the engine's caches
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) {
      await sleep(IDLE_MS);  // a click comes to an application at rest
      runs.push(await measure(app, displayId));
    }
    return { name, runs };
  } finally {
    await app.close();
    manager?.kill();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const worst = (values) => Math.max(...values);

await sh("xsetroot", "-solid", DESKTOP);
const results = [await desktop("no compositing manager", false), await desktop("xcompmgr", true)];
console.log(`region overlay: ${RUNS} runs on each desktop, ms from the click (hide, ${HIDE_DELAY_MS} ms, capture_screenshot)`);
for (const { name, runs } of results) {
  console.log(`  ${name}`);
  for (const [label, key] of [["first sign on the screen", "sign"], ["overlay ready (page painted)", "ready"]]) {
    const values = runs.map((r) => r[key]);
    console.log(`    ${label.padEnd(30)} median ${median(values)}, worst ${worst(values)}; ` +
      `/ ${BUDGET_MS} ms: ${(median(values) / BUDGET_MS).toFixed(2)}, worst ${(worst(values) / BUDGET_MS).toFixed(2)}`);
  }
  const calls = runs.map((r) => r.call);
  console.log(`    of which the click to the capture call (hide, ${HIDE_DELAY_MS} ms): median ${median(calls)}, worst ${worst(calls)}`);
  const signs = runs.map((r) => r.sign);
  const ready = runs.map((r) => r.ready);
  console.log(`    first sign / overlay ready (medians) ${(median(signs) / median(ready)).toFixed(2)}`);
  console.log(`    runs (sign/ready): ${runs.map((r) => `${r.sign}/${r.ready}`).join(" ")}`);
}
process.exit(0);
