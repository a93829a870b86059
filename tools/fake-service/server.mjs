// A local stand-in for the remote service, for tests only. Listens on loopback.
//
//   node tools/fake-service/server.mjs --port 3000 [--relay-port 3001]
//
// Routes come from the modules in routes/ (one file per area, loaded in name order). A route
// is {method, path, handle(request, state, service)}; `path` may hold parameters (":id", one
// path segment each, decoded into request.params). A handler gets the request
// {method, path, target, pathname, params, query, headers, body, json} and answers with an
// answer object:
//   {status?, headers?, body?}     body: a string or Buffer (sent as it is, text/plain unless
//                                  headers say otherwise) or a JSON value; a header whose
//                                  value is null is not sent (no Content-Type, say)
//   delayMs                        wait before the headers
//   chunks, chunkDelayMs           stream the body piece by piece; an item is a string, a
//                                  Buffer, or {delayMs} (a pause of its own)
//   hang: true                     never answer (the request stays open until the client goes)
//   stall: true                    send the headers (and chunks), then neither more nor the end
//   destroy: true                  reset the connection: at once, or after the chunks
//   hold: "<name>"                 wait until release(name) or POST /__control/release {name}
//
// Control endpoints (JSON):
//   POST   /__control/routes   {method, path, ...answer, times?|failTimes?, until?} overrides
//                              matching requests; `path` may be a pattern; an override without
//                              body or chunks keeps the route's own body; `times`/`failTimes`
//                              limit how often it applies; `until: "<name>"` makes it apply until
//                              release(name) (an outage that the test ends)
//   DELETE /__control/routes   drops every override
//   GET    /__control/log      the API requests so far: {method, path, target, headers, body,
//                              time, aborted, abortedAt} (`aborted`: the client hung up before
//                              the answer ended, at `abortedAt`; a `destroy` of ours does not count)
//   DELETE /__control/log      clears the log
//   GET    /__control/state    the state the routes answer from
//   PATCH  /__control/state    merges into it
//   POST   /__control/release  {name} releases held replies and ends the overrides `until` it
//   POST   /__control/reset    overrides, log, holds and state back to the start
// and each module's `control` endpoints: {"<area>/<name>": (json, service) => value}.
//
// Module API: startFakeService({port, host}) -> {url, port, setRoute, clearRoutes, log,
// clearLog, waitForRequest, release, state, hooks, reset, close}. setRoute also takes a
// function (request, state, service) => answer in place of the answer object.
import { readdirSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const CONTROL_PREFIX = "/__control/";
const LOOPBACK = new Set(["127.0.0.1", "::1"]);
const ROUTES_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), "routes");

// Browser tests run the page on another loopback port; the API must answer its preflights.
const CORS_HEADERS = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
  "access-control-allow-headers": "authorization, cache-control, content-type",
  "access-control-expose-headers": "*",
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let modulesPromise = null;
/** Every route module of routes/, in file-name order. */
export function loadRouteModules() {
  modulesPromise ??= (async () => {
    const files = readdirSync(ROUTES_DIR).filter((name) => name.endsWith(".mjs")).sort();
    const modules = [];
    for (const file of files) {
      modules.push({ name: file.replace(/\.mjs$/, ""), ...(await import(pathToFileURL(path.join(ROUTES_DIR, file)).href)) });
    }
    return modules;
  })();
  return modulesPromise;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const parts = [];
    request.on("data", (part) => parts.push(part));
    request.on("end", () => resolve(Buffer.concat(parts)));
    request.on("error", reject);
  });
}

function parseJson(buffer) {
  if (buffer.length === 0) return undefined;
  try {
    return JSON.parse(buffer.toString("utf8"));
  } catch {
    return undefined;
  }
}

function mergeDeep(target, patch) {
  for (const [key, value] of Object.entries(patch ?? {})) {
    if (key === "__proto__" || key === "constructor" || key === "prototype") continue;
    if (value && typeof value === "object" && !Array.isArray(value) && target[key] && typeof target[key] === "object") {
      mergeDeep(target[key], value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

/** A path pattern ("/api/interviews/:id/turn") as a matcher of raw paths; null when no match. */
export function compilePattern(pattern) {
  const parts = pattern.split("/");
  const names = [];
  const source = parts
    .map((part) => {
      if (part.startsWith(":")) {
        names.push(part.slice(1));
        return "([^/]+)";
      }
      return part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    })
    .join("/");
  const regex = new RegExp(`^${source}$`);
  return (rawPath) => {
    const match = regex.exec(rawPath);
    if (!match) return null;
    const params = {};
    const rawParams = {};
    names.forEach((name, index) => {
      rawParams[name] = match[index + 1];
      try {
        params[name] = decodeURIComponent(match[index + 1]);
      } catch {
        params[name] = match[index + 1];
      }
    });
    return { params, rawParams, literal: names.length === 0 };
  };
}

function rawPathOf(target) {
  const end = target.search(/[?#]/);
  return end < 0 ? target : target.slice(0, end);
}

export function createFakeService(modules = []) {
  const overrides = [];
  const requests = [];
  const waiters = new Set();
  const holds = new Map();
  const hooks = {};
  let state = {};
  const routes = modules.flatMap((module) =>
    (module.routes ?? []).map((route) => ({ ...route, method: route.method.toUpperCase(), match: compilePattern(route.path) })),
  );
  const controls = Object.assign({}, ...modules.map((module) => module.control ?? {}));

  function initialState() {
    return Object.assign({}, ...modules.map((module) => module.initialState?.() ?? {}));
  }
  state = initialState();

  // Literal routes win over patterns; otherwise the first in module and file order.
  function findRoute(method, rawPath) {
    let patterned = null;
    for (const route of routes) {
      if (route.method !== method) continue;
      const match = route.match(rawPath);
      if (!match) continue;
      if (match.literal) return { route, match };
      patterned ??= { route, match };
    }
    return patterned;
  }

  // Overrides, newest first, with the same preference of literal paths over patterns.
  function findOverride(method, rawPath) {
    let patterned = null;
    for (const override of overrides) {
      if (override.method !== method) continue;
      const match = override.match(rawPath);
      if (!match) continue;
      if (match.literal) return { override, match };
      patterned ??= { override, match };
    }
    return patterned;
  }

  function waitForHold(name, response) {
    return new Promise((resolve) => {
      const list = holds.get(name) ?? [];
      list.push(resolve);
      holds.set(name, list);
      response.on("close", resolve);
    });
  }

  function release(name) {
    const list = holds.get(name) ?? [];
    holds.delete(name);
    for (const resolve of list) resolve();
    const ended = overrides.filter((override) => override.until === name);
    for (const override of ended) overrides.splice(overrides.indexOf(override), 1);
    return list.length + ended.length;
  }

  async function send(response, answer, request) {
    const {
      status = 200, headers = {}, body, chunks, chunkDelayMs = 0, delayMs = 0,
      hang = false, stall = false, destroy = false, hold,
    } = answer ?? {};
    if (typeof hold === "string") await waitForHold(hold, response);
    if (delayMs > 0) await sleep(delayMs);
    if (response.destroyed) return;
    if (hang) return; // never answered; the log marks it aborted when the client gives up
    if (destroy && !Array.isArray(chunks)) {
      response.cvnReset = true;
      request.socket.destroy();
      return;
    }
    const isText = typeof body === "string" || Buffer.isBuffer(body);
    const payload = body === undefined ? "" : isText ? body : JSON.stringify(body);
    const contentType = isText ? "text/plain; charset=utf-8" : "application/json; charset=utf-8";
    const lowered = Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
    const sent = { ...CORS_HEADERS, "content-type": contentType, ...lowered };
    for (const name of Object.keys(sent)) if (sent[name] === null) delete sent[name];
    response.writeHead(status, sent);
    if (Array.isArray(chunks)) {
      response.flushHeaders();
      for (const chunk of chunks) {
        if (response.destroyed) return;
        if (chunk && typeof chunk === "object" && !Buffer.isBuffer(chunk)) {
          if (chunk.delayMs > 0) await sleep(chunk.delayMs);
          continue;
        }
        response.write(chunk);
        if (chunkDelayMs > 0) await sleep(chunkDelayMs);
      }
      if (destroy) {
        // Let the written bytes leave before the reset.
        await sleep(20);
        response.cvnReset = true;
        request.socket.destroy();
        return;
      }
      if (!stall) response.end();
      return;
    }
    if (stall) {
      response.flushHeaders();
      if (payload) response.write(payload);
      return;
    }
    response.end(payload);
  }

  const ok = (response, value = { ok: true }) => send(response, { status: 200, body: value });

  async function handleControl(request, response, name, body) {
    const json = parseJson(body);
    const method = request.method;
    if (name === "routes" && method === "POST") {
      if (!json || typeof json.method !== "string" || typeof json.path !== "string") {
        return send(response, { status: 400, body: { error: "method and path are required" } });
      }
      setRoute(json.method, json.path, json);
      return ok(response);
    }
    if (name === "routes" && method === "DELETE") return ok(response, (clearRoutes(), { ok: true }));
    if (name === "log" && method === "GET") return ok(response, log());
    if (name === "log" && method === "DELETE") return ok(response, (clearLog(), { ok: true }));
    if (name === "state" && method === "GET") return ok(response, state);
    if (name === "state" && method === "PATCH") return ok(response, mergeDeep(state, json));
    if (name === "release" && method === "POST") return ok(response, { released: release(String(json?.name ?? "")) });
    if (name === "reset" && method === "POST") return ok(response, (reset(), { ok: true }));
    const handler = Object.hasOwn(controls, name) ? controls[name] : null;
    if (handler) {
      try {
        return ok(response, (await handler(json ?? {}, api, request)) ?? { ok: true });
      } catch (error) {
        return send(response, { status: 400, body: { error: String(error?.message ?? error) } });
      }
    }
    return send(response, { status: 404, body: { error: "unknown control endpoint" } });
  }

  async function handle(request, response) {
    const target = request.url ?? "/";
    const url = new URL(target, "http://127.0.0.1");
    const body = await readBody(request);
    if (url.pathname.startsWith(CONTROL_PREFIX)) {
      return handleControl(request, response, url.pathname.slice(CONTROL_PREFIX.length), body);
    }
    if (request.method === "OPTIONS") {
      response.writeHead(204, CORS_HEADERS);
      return response.end();
    }
    const entry = {
      method: request.method,
      path: url.pathname + url.search,
      target,
      headers: { ...request.headers },
      body: body.toString("utf8"),
      time: Date.now(),
      aborted: false,
    };
    requests.push(entry);
    response.on("close", () => {
      if (response.writableFinished || response.cvnReset) return;
      entry.aborted = true;
      entry.abortedAt = Date.now();
    });
    for (const waiter of waiters) waiter(entry);

    const method = request.method.toUpperCase();
    const rawPath = rawPathOf(target);
    const found = findRoute(method, rawPath);
    const context = (match) => ({
      ...entry,
      pathname: url.pathname,
      params: match?.params ?? {},
      rawParams: match?.rawParams ?? {},
      query: url.searchParams,
      json: parseJson(body),
      rawBody: body,
    });
    const answerOfRoute = async () =>
      found ? await found.route.handle(context(found.match), state, api) : { status: 404, body: { code: 404, message: "not found", data: null } };

    const hit = findOverride(method, rawPath);
    if (hit) {
      const { override } = hit;
      if (typeof override.times === "number") {
        override.times -= 1;
        if (override.times <= 0) overrides.splice(overrides.indexOf(override), 1);
      }
      if (typeof override.answer === "function") {
        return send(response, await override.answer(context(hit.match), state, api), request);
      }
      const own = override.answer;
      // An override without a body keeps the route's answer and changes only status, timing or faults.
      const base = own.body === undefined && !own.chunks ? await answerOfRoute() : {};
      return send(response, { ...base, ...own, headers: { ...(base?.headers ?? {}), ...(own.headers ?? {}) } }, request);
    }
    return send(response, await answerOfRoute(), request);
  }

  function setRoute(method, pattern, answer) {
    let times;
    let until;
    let own = answer;
    if (typeof answer !== "function") {
      const { method: _m, path: _p, times: t, failTimes, until: name, ...rest } = answer ?? {};
      times = typeof t === "number" ? t : typeof failTimes === "number" ? failTimes : undefined;
      until = typeof name === "string" ? name : undefined;
      own = rest;
    }
    // The newest override of a pattern replaces the older one.
    const key = `${String(method).toUpperCase()} ${pattern}`;
    const at = overrides.findIndex((entry) => entry.key === key);
    if (at >= 0) overrides.splice(at, 1);
    overrides.unshift({ key, method: String(method).toUpperCase(), match: compilePattern(pattern), answer: own, times, until });
  }
  function clearRoutes() {
    overrides.length = 0;
  }
  function log() {
    return requests.map((entry) => ({ ...entry, headers: { ...entry.headers } }));
  }
  function clearLog() {
    requests.length = 0;
  }
  /** Resolves with the first logged request (past or future) that `predicate` accepts. */
  function waitForRequest(predicate, timeoutMs = 10000) {
    const seen = requests.find(predicate);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(waiter);
        reject(new Error("timed out waiting for a request"));
      }, timeoutMs);
      const waiter = (entry) => {
        if (!predicate(entry)) return;
        clearTimeout(timer);
        waiters.delete(waiter);
        resolve(entry);
      };
      waiters.add(waiter);
    });
  }
  function reset() {
    clearRoutes();
    clearLog();
    for (const name of Array.from(holds.keys())) release(name);
    state = initialState();
    for (const module of modules) module.onReset?.(api);
  }

  const server = createServer((request, response) => {
    handle(request, response).catch((error) => {
      if (!response.headersSent) response.writeHead(500, { "content-type": "text/plain" });
      response.end(String(error?.stack ?? error));
    });
  });

  const api = {
    server,
    hooks,
    setRoute,
    clearRoutes,
    log,
    clearLog,
    waitForRequest,
    release,
    reset,
    get state() {
      return state;
    },
    url: "",
    port: 0,
  };
  return api;
}

export async function startFakeService({ port = 0, host = "127.0.0.1", ...options } = {}) {
  if (!LOOPBACK.has(host)) throw new Error(`the fake service listens on loopback only, not ${host}`);
  const modules = await loadRouteModules();
  const service = createFakeService(modules);
  await new Promise((resolve, reject) => {
    service.server.once("error", reject);
    service.server.listen(port, host, resolve);
  });
  const address = service.server.address();
  const shownHost = address.family === "IPv6" ? `[${address.address}]` : address.address;
  service.url = `http://${shownHost}:${address.port}`;
  service.port = address.port;
  // Modules with listeners of their own (a websocket relay, say) start after the API.
  const stops = [];
  for (const module of modules) {
    if (typeof module.start === "function") {
      const started = await module.start(service, { host, ...options });
      if (typeof started?.close === "function") stops.push(started.close);
    }
  }
  service.close = async () => {
    for (const stop of stops.reverse()) await stop();
    service.server.closeAllConnections?.();
    await new Promise((resolve) => service.server.close(() => resolve()));
  };
  return service;
}

function argValue(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const port = Number(argValue("--port", "3000"));
  const host = argValue("--host", "127.0.0.1");
  const relayPort = Number(argValue("--relay-port", "3001"));
  startFakeService({ port, host, relayPort }).then(
    (service) => {
      process.stdout.write(`fake service listening on ${service.url}\n`);
      const stop = () => service.close().then(() => process.exit(0));
      process.on("SIGINT", stop);
      process.on("SIGTERM", stop);
    },
    (error) => {
      process.stderr.write(`fake service: ${error.message}\n`);
      process.exit(1);
    },
  );
}
