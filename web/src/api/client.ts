// The transport of every server request: the API origin, the fixed request settings, the
// envelope reader and the sentence a failed status shows as.
import { API_ORIGIN as BUILD_API_ORIGIN } from "../build/buildConfig";
import { PRODUCT_BUILD_SETTINGS } from "../build/buildSettings";
import { localize } from "../i18n/uiLanguage";
import { isDesktopShell } from "../platform/host";
import { hostFetch } from "../platform/http";

export const DEFAULT_API_ORIGIN = PRODUCT_BUILD_SETTINGS.apiOrigin;

export const API_ORIGIN: string = (BUILD_API_ORIGIN || DEFAULT_API_ORIGIN).replace(/\/+$/, "");

/** Connection set-up limit of the host's fetch service; streamed bodies may run longer. */
export const API_CONNECT_TIMEOUT_MS = 10_000;

export interface ApiEnvelope<T = unknown> {
  code: number;
  message?: string;
  data: T;
}

export interface ApiRequest {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export const SCREENSHOT_PATH = "/api/interviews/screenshot";

function requestHeaders(token: string, request: ApiRequest): Headers {
  const headers = new Headers();
  headers.set("Authorization", `Bearer ${token}`);
  headers.set("Cache-Control", "no-cache");
  if (request.body) headers.set("Content-Type", "application/json");
  // The caller's own headers win by name (Headers compares names case-insensitively).
  for (const [name, value] of Object.entries(request.headers ?? {})) headers.set(name, value);
  return headers;
}

// The host's services reject with plain strings; the page's failures are error objects
// whose message is the text to show, so transport failures are wrapped, text unchanged.
function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(typeof reason === "string" ? reason : String(reason));
}

/** Sends one request without judging its status: the transport alone. */
export function apiTransport(path: string, token: string, request: ApiRequest = {}): Promise<Response> {
  return send(path, token, request).catch((reason: unknown) => {
    throw asError(reason);
  });
}

function send(path: string, token: string, request: ApiRequest): Promise<Response> {
  const headers = requestHeaders(token, request);
  const url = API_ORIGIN + path;
  if (isDesktopShell()) {
    const fields: Record<string, string> = {};
    headers.forEach((value, name) => {
      fields[name] = value;
    });
    return hostFetch(url, {
      method: request.method,
      headers: fields,
      body: request.body,
      signal: request.signal,
      connectTimeout: API_CONNECT_TIMEOUT_MS,
    });
  }
  // Outside the desktop shell (a plain browser in development and tests).
  return fetch(url, { method: request.method, body: request.body, headers, signal: request.signal, cache: "no-store" });
}

export async function apiFetch(path: string, token: string, request: ApiRequest = {}): Promise<Response> {
  const response = await apiTransport(path, token, request);
  if (response.status < 200 || response.status > 299) {
    throw new Error(await httpErrorText(response, path));
  }
  return response;
}

export async function apiData<T = unknown>(path: string, token: string, request: ApiRequest = {}): Promise<T> {
  const response = await apiFetch(path, token, request);
  const envelope = (await response.json()) as unknown;
  const record = typeof envelope === "object" && envelope !== null ? (envelope as Partial<ApiEnvelope<T>>) : {};
  if (record.code === 0) return record.data as T;
  const message = typeof record.message === "string" ? record.message : "";
  throw new Error(message || localize("请求失败"));
}

export async function httpErrorText(response: Response, path = ""): Promise<string> {
  try {
    // The body is never shown; release it instead of leaving the stream open.
    await response.body?.cancel();
  } catch {
    // A body that is already consumed or errored needs no release.
  }
  const status = response.status;
  if (status === 401) return localize("登录状态已过期，请重新连接账号。");
  if (status === 429) return localize("操作过于频繁，请稍后重试。");
  if (status === 402) return localize("积分不足，请先在网页端充值。");
  if (status === 409 && path === SCREENSHOT_PATH) return localize("此截图模型已下线，请更新客户端并选择新的截图模型。");
  if (status === 422 && path === SCREENSHOT_PATH) return localize("无法识别题目，请重新截取清晰图片。");
  return localize("服务暂时不可用 ({0})", status);
}
