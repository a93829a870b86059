// A local stand-in for the remote service, for tests only. Listens on 127.0.0.1.
//
//   node tools/fake-service/server.mjs --port 3000
//
// Control endpoints (JSON):
//   POST   /__control/routes  {method, path, status?, headers?, body?, delayMs?, chunks?,
//                              chunkDelayMs?, times?}  overrides one route; `body` is sent as
//                              JSON unless it is a string; `chunks` (strings) stream the body
//                              piece by piece; `times` limits how often the override applies.
//   DELETE /__control/routes  drops every override
//   GET    /__control/log     [{method, path, headers, body}] of the API requests so far
//   DELETE /__control/log     clears the log
//   PATCH  /__control/state   merges into the state the default routes answer from
//                             ({account: {...}, models: {...}, pricing: {...}})
//   POST   /__control/reset   overrides, log and state back to the start
//
// Module API: startFakeService({port, host}) -> {url, port, setRoute, clearRoutes, log,
// clearLog, state, reset, close}.
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";
import { DEFAULT_ROUTES, initialState } from "./routes.mjs";

const CONTROL_PREFIX = "/__control/";
const LOOPBACK = new Set(["127.0.0.1", "::1"]);

function readBody(request) {
  return new Promise((resolve, reject) => {
    const parts = [];
    request.on("data", (part) => parts.push(part));
    request.on("end", () => resolve(Buffer.concat(parts)));
    request.on("error", reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parseJson(buffer) {
  if (buffer.length === 0) return undefined;
  try {
    return JSON.parse(buffer.toString("utf8"));
  } catch {
    return undefined;
  }
}

function routeKey(method, path) {
  return `${String(method).toUpperCase()} ${path}`;
}

function mergeDeep(target, patch) {
  for (const [key, value] of Object.entries(patch ?? {})) {
    if (key === "__proto__" || key === "constructor") continue;
    if (value && typeof value === "object" && !Array.isArray(value) && target[key] && typeof target[key] === "object") {
      mergeDeep(target[key], value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

// Browser tests run the page on another loopback port; the API must answer its preflights.
const CORS_HEADERS = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
  "access-control-allow-headers": "authorization, cache-control, content-type",
  "access-control-expose-headers": "*",
};

export function createFakeService() {
  const overrides = new Map();
  const requests = [];
  let state = initialState();
  const routes = new Map(DEFAULT_ROUTES.map((route) => [routeKey(route.method, route.path), route]));

  async function send(response, answer) {
    const { status = 200, headers = {}, body, chunks, chunkDelayMs = 0, delayMs = 0 } = answer;
    if (delayMs > 0) await sleep(delayMs);
    const isText = typeof body === "string" || Buffer.isBuffer(body);
    const payload = body === undefined ? "" : isText ? body : JSON.stringify(body);
    const contentType = isText ? "text/plain; charset=utf-8" : "application/json; charset=utf-8";
    const lowered = Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
    response.writeHead(status, { ...CORS_HEADERS, "content-type": contentType, ...lowered });
    if (Array.isArray(chunks)) {
      for (const chunk of chunks) {
        if (response.destroyed) return;
        response.write(chunk);
        if (chunkDelayMs > 0) await sleep(chunkDelayMs);
      }
      response.end();
      return;
    }
    response.end(payload);
  }

  async function handleControl(request, response, path, body) {
    const json = parseJson(body);
    const ok = (value = { ok: true }) => send(response, { status: 200, body: value });
    if (path === "routes" && request.method === "POST") {
      if (!json || typeof json.method !== "string" || typeof json.path !== "string") {
        return send(response, { status: 400, body: { error: "method and path are required" } });
      }
      setRoute(json.method, json.path, json);
      return ok();
    }
    if (path === "routes" && request.method === "DELETE") return ok((clearRoutes(), { ok: true }));
    if (path === "log" && request.method === "GET") return ok(log());
    if (path === "log" && request.method === "DELETE") return ok((clearLog(), { ok: true }));
    if (path === "state" && request.method === "GET") return ok(state);
    if (path === "state" && request.method === "PATCH") return ok(mergeDeep(state, json));
    if (path === "reset" && request.method === "POST") return ok((reset(), { ok: true }));
    return send(response, { status: 404, body: { error: "unknown control endpoint" } });
  }

  async function handle(request, response) {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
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
      headers: { ...request.headers },
      body: body.toString("utf8"),
    };
    requests.push(entry);

    const key = routeKey(request.method, url.pathname);
    const override = overrides.get(key);
    if (override) {
      if (typeof override.times === "number") {
        override.times -= 1;
        if (override.times <= 0) overrides.delete(key);
      }
      const route = routes.get(key);
      // An override without a body keeps the default answer and changes only status or timing.
      const base = override.body === undefined && !override.chunks && route
        ? await route.handle({ ...entry, query: url.searchParams, json: parseJson(body) }, state)
        : {};
      return send(response, { ...base, ...override, headers: { ...(base.headers ?? {}), ...(override.headers ?? {}) } });
    }
    const route = routes.get(key);
    if (!route) return send(response, { status: 404, body: { code: 404, message: "not found", data: null } });
    return send(response, await route.handle({ ...entry, query: url.searchParams, json: parseJson(body) }, state));
  }

  function setRoute(method, path, answer) {
    overrides.set(routeKey(method, path), { ...answer });
  }
  function clearRoutes() {
    overrides.clear();
  }
  function log() {
    return requests.map((entry) => ({ ...entry }));
  }
  function clearLog() {
    requests.length = 0;
  }
  function reset() {
    clearRoutes();
    clearLog();
    state = initialState();
  }

  const server = createServer((request, response) => {
    handle(request, response).catch((error) => {
      if (!response.headersSent) response.writeHead(500, { "content-type": "text/plain" });
      response.end(String(error?.stack ?? error));
    });
  });

  return {
    server,
    setRoute,
    clearRoutes,
    log,
    clearLog,
    reset,
    get state() {
      return state;
    },
  };
}

export async function startFakeService({ port = 0, host = "127.0.0.1" } = {}) {
  if (!LOOPBACK.has(host)) throw new Error(`the fake service listens on loopback only, not ${host}`);
  const service = createFakeService();
  await new Promise((resolve, reject) => {
    service.server.once("error", reject);
    service.server.listen(port, host, resolve);
  });
  const address = service.server.address();
  const shownHost = address.family === "IPv6" ? `[${address.address}]` : address.address;
  return {
    url: `http://${shownHost}:${address.port}`,
    port: address.port,
    setRoute: service.setRoute,
    clearRoutes: service.clearRoutes,
    log: service.log,
    clearLog: service.clearLog,
    reset: service.reset,
    get state() {
      return service.state;
    },
    close: () =>
      new Promise((resolve) => {
        service.server.closeAllConnections?.();
        service.server.close(() => resolve());
      }),
  };
}

function argValue(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const port = Number(argValue("--port", "3000"));
  const host = argValue("--host", "127.0.0.1");
  startFakeService({ port, host }).then(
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
