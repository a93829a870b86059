// Browser harness of the page tests: serves the production build from 127.0.0.1, drives
// Debian's Chromium through playwright-core and puts the fake desktop host into every page
// before its scripts run. Command handlers of a test run here in Node; the page reaches them
// through an exposed binding.
import { mkdirSync } from "node:fs";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, beforeEach } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { issueAccessToken } from "../../tools/fake-service/routes/auth.mjs";
import { startFakeService } from "../../tools/fake-service/server.mjs";

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const DIST_DIR = path.resolve(REPO_ROOT, process.env.CVN_WEB_DIST || "build-test/web-dist");
export const ARTIFACTS_DIR = path.resolve(
  REPO_ROOT,
  process.env.CVN_WEB_ARTIFACTS || path.join(path.dirname(DIST_DIR), "web-artifacts"),
);

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".wasm": "application/wasm",
};

/** Serves `root` as it is on 127.0.0.1; unknown paths get index.html, as the host does. */
export async function startStaticServer(root = DIST_DIR) {
  const server = createServer(async (request, response) => {
    try {
      const { pathname } = new URL(request.url ?? "/", "http://127.0.0.1");
      const wanted = path.resolve(root, "." + decodeURIComponent(pathname));
      const inside = wanted === root || wanted.startsWith(root + path.sep);
      let file = inside ? wanted : path.join(root, "index.html");
      const info = inside ? await stat(file).catch(() => null) : null;
      if (!info?.isFile()) file = path.join(root, "index.html");
      const body = await readFile(file);
      response.writeHead(200, {
        "content-type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream",
        "cache-control": "no-store",
      });
      response.end(body);
    } catch (error) {
      response.writeHead(500, { "content-type": "text/plain" });
      response.end(String(error));
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * Builds the test page tests/web/fixtures/<name> with the page's own build settings, the
 * constants in `define` replaced (`__CVN_API_ORIGIN__`, say), into a temporary folder.
 * Returns { outDir, remove() }.
 */
export async function buildFixture(name, define = {}) {
  const outDir = await mkdtemp(path.join(tmpdir(), `cvn-${name}-page-`));
  await build({
    configFile: path.join(REPO_ROOT, "web/vite.config.ts"),
    root: path.join(REPO_ROOT, "tests/web/fixtures", name),
    publicDir: false,
    logLevel: "warn",
    define,
    build: { outDir, emptyOutDir: true },
  });
  return { outDir, remove: () => rm(outDir, { recursive: true, force: true }) };
}

/**
 * The hooks of a test file that drives one fixture page against the fake service: before the
 * file, the service on a free port, the fixture built with it as the API origin (plus
 * `define`) and Chromium serving it; before each test, the pages the last one kept open are
 * closed, the service is reset and `token` (one, or a list) is issued. Returns { service, harness, keep(view) }
 * (service and harness are there once the file's `before` has run; `keep` closes a view
 * before the next test and returns it).
 */
export function fixtureSuite(name, { define = {}, token = "tok" } = {}) {
  const suite = { service: null, harness: null, keep: (view) => (kept.push(view), view) };
  const kept = [];
  let fixture = null;
  before(async () => {
    suite.service = await startFakeService({ port: 0 });
    fixture = await buildFixture(name, { __CVN_API_ORIGIN__: JSON.stringify(suite.service.url), ...define });
    suite.harness = await startHarness({ root: fixture.outDir });
  });
  after(async () => {
    await suite.harness?.close();
    await suite.service?.close();
    await fixture?.remove();
  });
  beforeEach(async () => {
    while (kept.length) await kept.pop().close();
    suite.service.reset();
    for (const each of [token].flat()) if (each) issueAccessToken(suite.service, { token: each });
  });
  return suite;
}

/** A promise with its resolve and reject at hand, for answers a test gives later. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Waits until `check()` (sync or async) gives a truthy value, and returns that value. */
export async function until(what, check, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/**
 * For `beforeLoad`: the page's clock stands still at `time` until the test moves it
 * (`page.clock.runFor`). Installed a minute earlier, since it runs until it is paused.
 */
export async function pauseClock(page, time) {
  await page.clock.install({ time: time - 60_000 });
  await page.clock.pauseAt(time);
}

let fakeHostBundle = null;
/** web/src/platform/fakeHost.ts as a classic script defining `CvnFakeHost`. */
export function fakeHostScript() {
  fakeHostBundle ??= build({
    configFile: false,
    root: REPO_ROOT,
    publicDir: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      target: "chrome102",
      lib: {
        entry: path.join(REPO_ROOT, "web/src/platform/fakeHost.ts"),
        formats: ["iife"],
        name: "CvnFakeHost",
      },
    },
  }).then((result) => {
    const outputs = (Array.isArray(result) ? result : [result]).flatMap((entry) => entry.output);
    return outputs.find((chunk) => chunk.type === "chunk").code;
  });
  return fakeHostBundle;
}

// Runs in the page at document creation, main frame only (as the real host's script).
function installInPage({ label, forward }) {
  if (window.top !== window) return;
  const toBase64 = (bytes) => {
    let text = "";
    for (const byte of bytes) text += String.fromCharCode(byte);
    return btoa(text);
  };
  const forwardTo = (name) => async (args, call) => {
    const reply = await window.__cvnHarnessInvoke(name, JSON.stringify(args), call.bytes ? toBase64(call.bytes) : null);
    if (!reply.ok) throw reply.error;
    if (reply.bytes !== undefined) return Uint8Array.from(atob(reply.bytes), (c) => c.charCodeAt(0));
    return reply.value;
  };
  const fake = CvnFakeHost.installFakeHost({
    label,
    handlers: Object.fromEntries(forward.map((name) => [name, forwardTo(name)])),
  });
  Object.defineProperty(window, "__CVN_FAKE__", { value: fake });
}

function failureText(reason) {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/**
 * Launches Chromium (with the extra command-line flags `args`; with `scrollbars` the classic
 * scroll bars headless runs otherwise hide) and the static server of `root` (the page's build
 * unless a test serves its own). Returns { origin, openPage, close }.
 * openPage({ hash, path, label, host, locale, viewport, deviceScaleFactor, beforeLoad }) opens
 * the build in a fresh context; `host` maps command names to Node handlers
 * (args, { name, label, bytes, push }) => answer, that throw a string to fail;
 * `push(channelId, message)` sends on one of the page's channels (the websocket forwarder
 * answers that way); `beforeLoad(page)` runs before the navigation (to install `page.clock`,
 * say). The page object it returns:
 *   page, context, errors (console errors and page errors), calls(), emit(event, payload),
 *   push(channelId, message), channelIds(), screenshot(name), close().
 */
export async function startHarness({ root = DIST_DIR, args = [], scrollbars = false } = {}) {
  const server = await startStaticServer(root);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...CHROMIUM_FLAGS, ...args],
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
  const bundle = await fakeHostScript();
  const opened = new Set();

  async function openPage({
    hash = "",
    path: pagePath = "/",
    label = hash === "#capture-region" ? "capture-region" : "main",
    host = {},
    locale = "zh-CN",
    viewport = { width: 1180, height: 760 },
    deviceScaleFactor = 1,
    beforeLoad,
  } = {}) {
    const context = await browser.newContext({ locale, viewport, deviceScaleFactor });
    const page = await context.newPage();
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    page.on("pageerror", (error) => errors.push(String(error)));

    // Handlers may answer later on a channel of the page (the websocket forwarder does).
    let handle = null;
    const push = (channelId, message) => (handle ? handle.push(channelId, message) : Promise.reject(new Error("page not open")));
    await context.exposeBinding("__cvnHarnessInvoke", async (_source, name, argsJson, bytesBase64) => {
      try {
        const bytes = bytesBase64 === null ? null : Buffer.from(bytesBase64, "base64");
        const value = await host[name](JSON.parse(argsJson), { name, label, bytes, push });
        if (value instanceof Uint8Array || value instanceof ArrayBuffer) {
          return { ok: true, bytes: Buffer.from(value).toString("base64") };
        }
        return { ok: true, value: value ?? null };
      } catch (reason) {
        return { ok: false, error: failureText(reason) };
      }
    });
    await context.addInitScript({
      content: `${bundle}\n;(${installInPage})(${JSON.stringify({ label, forward: Object.keys(host) })});`,
    });
    await beforeLoad?.(page);
    await page.goto(server.origin + pagePath + hash, { waitUntil: "load" });

    handle = {
      page,
      context,
      errors,
      calls: () =>
        page.evaluate(() =>
          window.__CVN_FAKE__.calls.map((c) => ({ name: c.name, args: c.args, bytes: c.bytes && Array.from(c.bytes) })),
        ),
      emit: (event, payload = null) => page.evaluate(([e, p]) => window.__CVN_FAKE__.emit(e, p), [event, payload]),
      push: (channelId, message) => page.evaluate(([id, m]) => window.__CVN_FAKE__.push(id, m), [channelId, message]),
      channelIds: () => page.evaluate(() => window.__CVN_FAKE__.channelIds()),
      screenshot: (name) => screenshot(page, name),
      close: async () => {
        opened.delete(handle);
        await context.close();
      },
    };
    opened.add(handle);
    return handle;
  }

  return {
    origin: server.origin,
    openPage,
    close: async () => {
      for (const handle of Array.from(opened)) await handle.close().catch(() => {});
      await browser.close();
      await server.close();
    },
  };
}

/** Saves a PNG of the page under ARTIFACTS_DIR and returns its path. */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name.replace(/[^\w.-]+/g, "_")}.png`);
  await page.screenshot({ path: file });
  return file;
}
