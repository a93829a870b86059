// The page's HTTP requests, sent by the host's HTTP service (the page's own network stack is
// not used for the service's API).
//
// Wire of the host's HTTP service (src/platform/qt/service_http.h); only this file knows it:
//   "plugin:http|fetch"             {method, url, headers: [name, value][], body: string | null,
//                                    connectTimeout?: ms} -> rid
//   "plugin:http|fetch_send"        {rid} -> {status, statusText, url, headers: [name, value][], rid: bodyRid}
//   "plugin:http|fetch_read_body"   {rid: bodyRid} -> ArrayBuffer chunk; an empty chunk ends the body
//   "plugin:http|fetch_cancel"      {rid} -> null      (abort before the response has arrived)
//   "plugin:http|fetch_cancel_body" {rid: bodyRid} -> null (the reader gave up on the body)
// Every failure is the service's error string.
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
  let finished = false;
  const release = () => {
    if (finished) return;
    finished = true;
    invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
  };
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      signal?.addEventListener(
        "abort",
        () => {
          release();
          try {
            controller.error(FETCH_CANCELLED);
          } catch {
            // Already closed.
          }
        },
        { once: true },
      );
    },
    async pull(controller) {
      if (finished) return;
      try {
        const chunk = await invoke<ArrayBuffer>("plugin:http|fetch_read_body", { rid: bodyRid });
        if (finished) return;
        if (chunk.byteLength === 0) {
          finished = true;
          controller.close();
        } else {
          controller.enqueue(new Uint8Array(chunk));
        }
      } catch (error) {
        finished = true;
        controller.error(error);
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
  for (const statusText of [answer.statusText, ""]) {
    try {
      return new Response(body, { status: answer.status, statusText, headers: answer.headers });
    } catch {
      // Try once more without the reason phrase.
    }
  }
  release();
  throw `invalid HTTP response status ${answer.status}`;
}
