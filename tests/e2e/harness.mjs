// Drives the real application under the display of tests/support/with-x.sh:
// starts it with the web engine's remote debugging port on loopback, reaches
// its page over the DevTools protocol and inspects its X11 windows.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';

const run = promisify(execFile);
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = path.resolve(ROOT, process.env.CORVANE_TEST_BUILD || 'build-test');

// The product executable, or the framework's own test host.
export const APP = process.env.CVN_E2E_APP || path.join(BUILD, 'corvane-desktop');
export const TEST_HOST = process.env.CVN_E2E_TEST_HOST || path.join(BUILD, 'cvn_platform_test_host');
// The product with a blank page (tests/shell_host): the shell's own tests, with no page
// that frames and sizes the window meanwhile.
export const SHELL_HOST = process.env.CVN_E2E_SHELL_HOST || path.join(BUILD, 'cvn_shell_host');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, timeoutMs = 15000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * The test page tests/web/fixtures/<name> built as one script for the application's page
 * (evaluated over the DevTools protocol), with the test build's loopback origins.
 */
export async function fixtureScript(name) {
  const { build } = await import('vite'); // only the files that run a page load it
  const result = await build({
    configFile: false,
    root: ROOT,
    publicDir: false,
    logLevel: 'silent',
    define: {
      'process.env.NODE_ENV': JSON.stringify('production'),
      __CVN_API_ORIGIN__: JSON.stringify('http://127.0.0.1:3000'),
      __CVN_RELAY_ORIGIN__: JSON.stringify('ws://127.0.0.1:3001'),
      __CVN_SERVICE_DOMAIN__: JSON.stringify('127.0.0.1'),
      __CVN_UPDATE_ENDPOINT__: JSON.stringify(''),
      __CVN_ALLOW_LOCAL_ORIGINS__: 'true',
      __CVN_SUPPORT_EMAIL__: JSON.stringify('support@corvane.com'),
      __CVN_STUN_URLS__: '[]',
    },
    build: {
      write: false,
      minify: false,
      target: 'chrome102',
      lib: { entry: path.join(ROOT, 'tests/web/fixtures', name, 'main.tsx'), formats: ['iife'], name: 'CvnFixture' },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((entry) => entry.output);
  return outputs.find((chunk) => chunk.type === 'chunk' && chunk.fileName.endsWith('.js')).code;
}

export async function sh(cmd, ...args) {
  const { stdout } = await run(cmd, args, { timeout: 15000 });
  return stdout;
}

// Starts `binary`; resolves once its page has the bridge.
export async function launch(binary, { env = {}, args = [] } = {}) {
  if (!existsSync(binary)) throw new Error(`missing executable ${binary} (build it first)`);
  const port = await freePort();
  const opened = path.join(mkdtempSync(path.join(os.tmpdir(), 'cvn-e2e-')), 'opened.txt');
  const child = spawn(binary, args, {
    env: {
      ...process.env,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      PATH: `${path.join(ROOT, 'tests/e2e/bin')}:${process.env.PATH}`,
      CVN_E2E_OPENED: opened,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let gone = null;
  exited.then((r) => { gone = r; });

  const app = {
    child, port, exited, opened,
    get output() { return output; },
    get gone() { return gone; },
    client: null,
    // The exit, or a failure carrying the output once `ms` pass without one.
    async exitWithin(ms = 30000) {
      let timer;
      try {
        return await Promise.race([exited, new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no exit within ${ms} ms\n--- application output ---\n${output}`)), ms);
        })]);
      } finally { clearTimeout(timer); }
    },
    ...pageMethods(() => app.client),
    async close() {
      // A client of a page that is gone may never hear its socket close.
      let timer;
      await Promise.race([
        (app.client?.close() ?? Promise.resolve()).catch(() => {}),
        new Promise((resolve) => { timer = setTimeout(resolve, 1000); }),
      ]);
      clearTimeout(timer);
      if (!gone) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
  try {
    const target = await waitFor('the page target', async () => {
      if (gone) throw new Error(`the application ended early: ${JSON.stringify(gone)}\n${output}`);
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page' && t.url.startsWith('cvn://app/'));
    }, 30000, 200);
    app.client = await CDP({ host: '127.0.0.1', port, target: target.id });
    await app.client.Runtime.enable();
    await waitFor('the bridge', () => app.evaluate(
      `!!window.__CVN_HOST__ && document.readyState === 'complete'`), 20000);
  } catch (error) {
    await app.close();
    throw new Error(`${error.message}\n--- application output ---\n${output}`);
  }
  return app;
}

function pageMethods(client) {
  const page = {
    async evaluate(expression) {
      const { result, exceptionDetails } = await client().Runtime.evaluate({
        expression, awaitPromise: true, returnByValue: true,
      });
      if (exceptionDetails) throw new Error(`page threw: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      return result.value;
    },
    // {ok: true, value} or {ok: false, error, type} exactly as the page sees them.
    async invoke(name, argsExpression = '{}') {
      return page.evaluate(`window.__CVN_HOST__.invoke(${JSON.stringify(name)}, ${argsExpression}).then(
        (value) => ({ ok: true, value: value instanceof ArrayBuffer ? { bytes: Array.from(new Uint8Array(value)) } : value }),
        (error) => ({ ok: false, error, type: typeof error }))`);
    },
  };
  return page;
}

// Ends the application through the page's process service (the page's own
// quit action) and resolves with how it ended, or 'still running' after 15 s.
export async function quit(app) {
  await app.evaluate(`window.__CVN_HOST__.invoke('plugin:process|exit', { code: 0 }).catch(() => {}); true`).catch(() => {});
  let timer;
  const result = await Promise.race([
    app.exited, new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 15000); })]);
  clearTimeout(timer);
  return result;
}

// Another page of a launched app, by the end of its URL ("#capture-region").
export async function attach(app, urlSuffix) {
  const target = await waitFor(`the page ${urlSuffix}`, async () =>
    (await CDP.List({ host: '127.0.0.1', port: app.port })).find((t) => t.type === 'page' && t.url.endsWith(urlSuffix)));
  const client = await CDP({ host: '127.0.0.1', port: app.port, target: target.id });
  await client.Runtime.enable();
  const page = { client, ...pageMethods(() => client) };
  await waitFor('its bridge', () => page.evaluate(`!!window.__CVN_HOST__ && document.readyState === 'complete'`));
  return page;
}

// The X11 window titled exactly `title` that belongs to `pid`.
export async function findWindow(pid, title = 'Corvane') {
  return waitFor(`the window "${title}"`, async () => {
    const ids = (await sh('xdotool', 'search', '--pid', String(pid)).catch(() => '')).split('\n').filter(Boolean);
    for (const id of ids) {
      const name = (await sh('xdotool', 'getwindowname', id).catch(() => '')).trim();
      if (name === title) return id;
    }
    return null;
  });
}

// The tray icon: the small mapped window of `pid` inside the tray host.
export async function findTrayIcon(pid) {
  return waitFor('the tray icon', async () => {
    const ids = (await sh('xdotool', 'search', '--pid', String(pid)).catch(() => '')).split('\n').filter(Boolean);
    for (const id of ids) {
      const g = await windowInfo(id);
      if (g.mapped && g.width <= 64 && g.height <= 64 && g.width > 4 && g.y < 40) return { id, ...g };
    }
    return null;
  });
}

export async function windowInfo(id) {
  const text = await sh('xwininfo', '-id', String(id));
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
  return {
    x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
    width: num('Width'), height: num('Height'),
    mapped: /Map State:\s+IsViewable/.test(text),
  };
}

export async function netWmState(id) {
  const text = await sh('xprop', '-id', String(id), '_NET_WM_STATE');
  return text.includes('=') ? text.split('=')[1].split(',').map((s) => s.trim()) : [];
}

export async function xprop(id, name) {
  return (await sh('xprop', '-id', String(id), name)).trim();
}

export async function screenSize() {
  const text = await sh('xdpyinfo');
  const m = /dimensions:\s+(\d+)x(\d+)/.exec(text);
  return { width: Number(m[1]), height: Number(m[2]) };
}

export function openedUrls(app) {
  return existsSync(app.opened) ? readFileSync(app.opened, 'utf8').split('\n').filter(Boolean) : [];
}
