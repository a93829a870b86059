// The wire of the desktop host's HTTP service (web/src/platform/http.ts), answered from Node
// for pages under the fake host: requests go out with Node's fetch, only to `allowedOrigins`
// (as the host's fetch scope allows only the API), and bodies stream back chunk by chunk.
//   host: { ...hostHttp([service.url]), ...other handlers }
export function hostHttp(allowedOrigins) {
  const allowed = new Set(allowedOrigins);
  let lastRid = 0;
  const requests = new Map();
  const bodies = new Map();
  return {
    "plugin:http|fetch": ({ method, url, headers, body }) => {
      if (!allowed.has(new URL(url).origin)) throw `url not allowed: ${url}`;
      requests.set(++lastRid, { url, init: { method, headers, body: body ?? undefined }, abort: new AbortController() });
      return lastRid;
    },
    "plugin:http|fetch_send": async ({ rid }) => {
      const request = requests.get(rid);
      if (!request) throw "unknown request";
      try {
        const response = await fetch(request.url, { ...request.init, signal: request.abort.signal });
        bodies.set(++lastRid, response.body?.getReader());
        const headers = Array.from(response.headers);
        return { status: response.status, statusText: response.statusText, url: response.url, headers, rid: lastRid };
      } catch (error) {
        throw String(error?.cause?.message ?? error?.message ?? error);
      } finally {
        requests.delete(rid);
      }
    },
    "plugin:http|fetch_read_body": async ({ rid }) => {
      const reader = bodies.get(rid);
      for (;;) {
        let chunk;
        try {
          chunk = reader ? await reader.read() : { done: true };
        } catch (error) {
          bodies.delete(rid);
          throw String(error?.cause?.message ?? error?.message ?? error);
        }
        if (chunk.done) {
          bodies.delete(rid);
          return new Uint8Array(0);
        }
        if (chunk.value.byteLength > 0) return chunk.value;
      }
    },
    "plugin:http|fetch_cancel": ({ rid }) => requests.get(rid)?.abort.abort() ?? null,
    "plugin:http|fetch_cancel_body": ({ rid }) => {
      bodies.get(rid)?.cancel().catch(() => {});
      bodies.delete(rid);
      return null;
    },
  };
}
