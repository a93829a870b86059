// The page's HTTP requests, sent by the host's HTTP service (the page's own network stack is
// not used for the service's API).
//
// Wire of the host's HTTP service (src/platform/qt/services/service_http.h); only this file knows it:
//   "plugin:http|fetch"             {method, url, headers: [name, value][], body: string | null,
//                                    connectTimeout?: ms} -> rid
//   "plugin:http|fetch_send"        {rid} -> {status, statusText, url, headers: [name, value][], rid: bodyRid}
//   "plugin:http|fetch_read_body"   {rid: bodyRid} -> ArrayBuffer chunk; an empty chunk ends the body
//   "plugin:http|fetch_cancel"      {rid} -> null      (abort before the response has arrived)
//   "plugin:http|fetch_cancel_body" {rid: bodyRid} -> null (the reader gave up on the body)
// Every failure of the service is its error string. `hostFetch` itself rejects with that
// string as the host does; a failure while the body is read (a reset, an abort) errors the
// body with an Error carrying the same text, since no caller sits between the reader and it.
import { invoke } from "./host";

export interface HostFetchInit {
  method?: string;
  headers?: Record<string, string>;
  /** Request body as text (the API speaks JSON). */
  body?: string | null;
  signal?: AbortSignal;
  /** Limit for connection set-up in milliseconds; the host applies its own default when absent. */
  connectTimeout?: number;
}

interface FetchSendAnswer {
  status: number;
  statusText: string;
  headers: [string, string][];
  rid: number;
}

/** Rejection text when the caller's signal aborts the request. */
export const FETCH_CANCELLED = "Request cancelled";

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

/** Like `fetch`, but sent by the host. Resolves with a standard Response whose body streams. */
export async function hostFetch(url: string, init: HostFetchInit = {}): Promise<Response> {
  const { signal } = init;
  if (signal?.aborted) throw FETCH_CANCELLED;
  const rid = await invoke<number>("plugin:http|fetch", {
    method: (init.method ?? "GET").toUpperCase(),
    url,
    headers: Object.entries(init.headers ?? {}),
    body: init.body ?? null,
    ...(init.connectTimeout !== undefined ? { connectTimeout: init.connectTimeout } : {}),
  });

  const cancel = () => {
    invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  signal?.addEventListener("abort", cancel, { once: true });
  let answer: FetchSendAnswer;
  try {
    // Aborted while the request was being created: the host holds it until cancelled.
    if (signal?.aborted) {
      cancel();
      throw FETCH_CANCELLED;
    }
    answer = await invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
  } catch (error) {
    throw signal?.aborted ? FETCH_CANCELLED : error;
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
  if (signal?.aborted) {
    invoke("plugin:http|fetch_cancel_body", { rid: answer.rid }).catch(() => {});
    throw FETCH_CANCELLED;
  }

  const bodyRid = answer.rid;
  // Set once the body has ended in any way (read to the end, failed, cancelled, aborted):
  // from then on nothing more is asked of the host and the abort listener is gone, so a
  // long-lived signal does not keep every response it ever served.
  let finished = false;
  let onAbort: (() => void) | undefined;
  const finish = (releaseHost: boolean) => {
    if (finished) return;
    finished = true;
    if (onAbort) signal?.removeEventListener("abort", onAbort);
    if (releaseHost) invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
  };
  const release = () => finish(true);
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return;
      onAbort = () => {
        release();
        try {
          controller.error(new Error(FETCH_CANCELLED));
        } catch {
          // Already closed.
        }
      };
      signal.addEventListener("abort", onAbort, { once: true });
    },
    async pull(controller) {
      if (finished) return;
      try {
        const chunk = await invoke<ArrayBuffer>("plugin:http|fetch_read_body", { rid: bodyRid });
        if (finished) return;
        if (chunk.byteLength === 0) {
          finish(false);
          controller.close();
        } else {
          controller.enqueue(new Uint8Array(chunk));
        }
      } catch (error) {
        if (finished) return;
        finish(false);
        // A body read (`json()`, `text()`, a reader) fails with an error object, as the
        // page's failures are; the host's text stays the message.
        controller.error(error instanceof Error ? error : new Error(String(error)));
      }
    },
    cancel: release,
  });

  const nullBody = NULL_BODY_STATUS.has(answer.status);
  if (nullBody) release();
  return toResponse(nullBody ? null : stream, answer, release);
}

// The Response constructor refuses a status outside 200..599 and a reason phrase with
// characters outside its grammar; neither may turn into a non-string rejection.
function toResponse(body: ReadableStream<Uint8Array> | null, answer: FetchSendAnswer, release: () => void): Response {
  const headers = responseHeaders(answer.headers);
  for (const statusText of [answer.statusText, ""]) {
    try {
      return new Response(body, { status: answer.status, statusText, headers });
    } catch {
      // Try once more without the reason phrase.
    }
  }
  release();
  throw `invalid HTTP response status ${answer.status}`;
}

// Header values are byte strings: one with characters beyond U+00FF (a UTF-8 file name in
// Content-Disposition, say) is kept as its UTF-8 bytes, as a browser's own fetch shows it;
// a header refused even so (a name outside the token grammar) is dropped. One odd header
// never costs the whole reply.
function responseHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
      continue;
    } catch {
      // Try the byte form below.
    }
    try {
      headers.append(name, utf8ByteString(value));
    } catch {
      // Dropped.
    }
  }
  return headers;
}

function utf8ByteString(text: string): string {
  let bytes = "";
  for (const byte of new TextEncoder().encode(text)) bytes += String.fromCharCode(byte);
  return bytes;
}
