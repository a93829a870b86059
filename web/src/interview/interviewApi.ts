// The service's interview endpoints: relay credentials, the online check, creating an
// interview, uploading transcript segments, the streamed answer, finishing, and the list and
// detail of past interviews. Every call goes through the API client with the caller's token;
// interview ids always travel as one path component. The calls of a recording (credentials,
// creation, uploads, finish) fail with a `ServiceFailure`, which tells a failure that another
// attempt may mend from a refusal of the service.
import { fetchAccount } from "../account/accountApi";
import { apiData, apiFetch, apiTransport, httpErrorText, type ApiRequest } from "../api/client";
import { localize } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import { readAnswerStream } from "./answerStream";
import type {
  AnswerTurn,
  InterviewDetailView,
  InterviewId,
  SavedInterview,
  TranscriptionToken,
  TranscriptSegment,
} from "./records";
import { relayAddressAllowed } from "./relayAddress";

export const TOKEN_PATH = "/api/interviews/realtime-transcription-token";
export const NEW_INTERVIEW_PATH = "/api/interviews/new";
export const RELAY_PROTOCOL = "cvn-dual-channel-v1";
export const ANSWER_MEDIA_TYPE = "application/x-cvn-answer+ndjson";
export const MAX_DURATION_SECONDS = 86_400;

/** Time limits of the calls a long recording must never wait on forever. */
export const TOKEN_TIMEOUT_MS = 10_000;
export const CREATE_TIMEOUT_MS = 15_000;
export const UPLOAD_TIMEOUT_MS = 15_000;
export const FINISH_TIMEOUT_MS = 15_000;
export const ANSWER_FIRST_BYTE_MS = 20_000;
export const ANSWER_IDLE_MS = 30_000;

/** The path of one interview, with the id as one encoded component. */
export function interviewPath(id: InterviewId, action = ""): string {
  return `/api/interviews/${encodeURIComponent(String(id))}${action ? `/${action}` : ""}`;
}

const interruptedText = () => localize("回答未完整生成，请重试或切换模型。");
const notAnsweredInTimeText = () => localize("服务未及时响应，请重试或切换模型。");

// A request's own abort controller, linked to the caller's signal, that also aborts when a
// limit passes; then the request fails with the limit's error instead of a cancellation.
class TimeLimit {
  readonly controller = new AbortController();
  expired = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly outer: AbortSignal | undefined;
  private expiredError: () => Error;
  private readonly forward: () => void;

  constructor(outer: AbortSignal | undefined, expiredError: () => Error) {
    this.outer = outer;
    this.expiredError = expiredError;
    this.forward = () => this.controller.abort(outer?.reason);
    if (outer?.aborted) this.controller.abort(outer.reason);
    else outer?.addEventListener("abort", this.forward, { once: true });
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  /** (Re)starts the limit; `expiredError`, when given, is the failure of this stretch's expiry. */
  arm(ms: number, expiredError?: () => Error): void {
    if (expiredError) this.expiredError = expiredError;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.expired = true;
      this.controller.abort(this.expiredError());
    }, ms);
  }

  /** The failure to report: the limit's own error once it expired, else the given one. */
  failure(reason: unknown): unknown {
    return this.expired && !this.outer?.aborted ? this.expiredError() : reason;
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.outer?.removeEventListener("abort", this.forward);
  }
}

/**
 * Runs one request under a time limit; on expiry it is aborted and fails with `error`. The
 * caller's `signal` aborts it too, and then it fails with the cancellation.
 */
async function limited<T>(
  ms: number,
  error: () => Error,
  run: (signal: AbortSignal) => Promise<T>,
  signal?: AbortSignal,
): Promise<T> {
  const limit = new TimeLimit(signal, error);
  limit.arm(ms);
  try {
    return await run(limit.signal);
  } catch (reason) {
    throw limit.failure(reason);
  } finally {
    limit.dispose();
  }
}

const filled = (value: unknown): value is string => typeof value === "string" && value.length > 0;

/**
 * A failed call of a recording: its text, the HTTP status when the service answered with a
 * failed one, and whether another attempt may fare better (a time-out, a network error, 408,
 * 429 or a 5xx) or the service has refused the call (any other status, an envelope with
 * another code, a reply without what the call needs).
 */
export class ServiceFailure extends Error {
  readonly status: number | null;
  readonly transient: boolean;

  constructor(message: string, status: number | null, transient: boolean) {
    super(message);
    this.name = "ServiceFailure";
    this.status = status;
    this.transient = transient;
  }
}

export const isTransientFailure = (failure: unknown): boolean => failure instanceof ServiceFailure && failure.transient;
export const isUnauthorized = (failure: unknown): boolean => failure instanceof ServiceFailure && failure.status === 401;

const transientStatus = (status: number) => status === 408 || status === 429 || status >= 500;
const reasonText = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

/**
 * One call of a recording under a time limit (and the caller's signal): the transport's
 * failures and the limit's are transient, a failed status by its class; `read` takes a 2xx
 * reply.
 */
function recordingCall<T>(
  path: string,
  accessToken: string,
  request: ApiRequest,
  limit: { ms: number; expired: () => string; signal?: AbortSignal },
  read: (response: Response) => Promise<T>,
): Promise<T> {
  const expired = () => new ServiceFailure(limit.expired(), null, true);
  return limited(
    limit.ms,
    expired,
    async (signal) => {
      let response: Response;
      try {
        response = await apiTransport(path, accessToken, { ...request, signal });
      } catch (reason) {
        throw new ServiceFailure(reasonText(reason), null, true);
      }
      if (response.status < 200 || response.status > 299) {
        throw new ServiceFailure(await httpErrorText(response, path), response.status, transientStatus(response.status));
      }
      return read(response);
    },
    limit.signal,
  );
}

// The data of an envelope reply. A body that breaks off may come whole another time; an
// envelope with another code is the service's refusal.
async function envelopeData(response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch (reason) {
    throw new ServiceFailure(reasonText(reason), null, true);
  }
  let envelope: unknown = null;
  try {
    envelope = JSON.parse(text);
  } catch {
    // Not an envelope: refused below.
  }
  const record = asObject(envelope) ?? {};
  if (record.code === 0) return record.data;
  const message = typeof record.message === "string" ? record.message : "";
  throw new ServiceFailure(message || localize("请求失败"), response.status, false);
}

export async function requestTranscriptionToken(
  accessToken: string,
  language: string,
  timeoutMs = TOKEN_TIMEOUT_MS,
): Promise<TranscriptionToken> {
  const unavailableText = () => localize("实时服务暂时不可用，请稍后重试。");
  const unavailable = () => new Error(unavailableText());
  const reply = await recordingCall(
    TOKEN_PATH,
    accessToken,
    { method: "POST", body: JSON.stringify({ language, client: "desktop" }) },
    { ms: timeoutMs, expired: unavailableText },
    async (response) => (await response.json()) as unknown,
  );
  const token = (reply !== null && typeof reply === "object" ? reply : {}) as Partial<Record<keyof TranscriptionToken, unknown>>;
  if (
    token.protocol !== RELAY_PROTOCOL ||
    token.transport !== "websocket" ||
    !filled(token.websocketUrl) ||
    !filled(token.sessionToken) ||
    !filled(token.sessionId)
  ) {
    throw unavailable();
  }
  if (!relayAddressAllowed(token.websocketUrl)) throw new Error(localize("实时服务地址未通过安全校验。"));
  return token as TranscriptionToken;
}

export interface OnlineCheck {
  latencyMs: number;
  remainingCredits: number;
  realtimeAccess: TranscriptionToken;
}

export async function checkOnlineServices(accessToken: string, language: string): Promise<OnlineCheck> {
  const started = performance.now();
  const [account, realtimeAccess] = await Promise.all([
    fetchAccount(accessToken),
    requestTranscriptionToken(accessToken, language),
  ]);
  return { latencyMs: Math.round(performance.now() - started), remainingCredits: account.remainingCredits, realtimeAccess };
}

/** The interview record's body; the context fields are those in force at the start. */
export function newInterviewBody(preferences: AnswerPreferences, now = new Date()) {
  return {
    title: `Live interview ${now.toLocaleString()}`,
    interviewType: "general",
    language: preferences.language,
    targetRole: preferences.targetRole,
    seniority: preferences.seniority,
    resumeContext: preferences.resumeContext,
    jobDescription: preferences.jobDescription,
    source: "quick_answer",
  };
}

/**
 * Creates the interview record: one attempt under `timeoutMs`, which `signal` may end sooner.
 * The reply's data must carry a usable id; a reply without one is a refusal.
 */
export async function createInterview(
  accessToken: string,
  preferences: AnswerPreferences,
  timeoutMs = CREATE_TIMEOUT_MS,
  signal?: AbortSignal,
): Promise<{ id: InterviewId }> {
  const data = await recordingCall(
    NEW_INTERVIEW_PATH,
    accessToken,
    { method: "POST", body: JSON.stringify(newInterviewBody(preferences)) },
    { ms: timeoutMs, expired: () => localize("服务响应超时"), signal },
    envelopeData,
  );
  const id = data !== null && typeof data === "object" ? (data as { id?: unknown }).id : undefined;
  if (!(filled(id) || (typeof id === "number" && Number.isFinite(id)))) throw new ServiceFailure(localize("请求失败"), null, false);
  return { ...(data as object), id };
}

/** One attempt; the retries are the caller's. */
export async function uploadTranscriptSegment(
  accessToken: string,
  interviewId: InterviewId,
  segment: TranscriptSegment,
  timeoutMs = UPLOAD_TIMEOUT_MS,
): Promise<void> {
  const body = JSON.stringify({
    id: segment.id,
    source: segment.source,
    text: segment.text,
    committed: segment.committed,
    startedAt: segment.startedAt,
  });
  await recordingCall(
    interviewPath(interviewId, "transcript"),
    accessToken,
    { method: "POST", body },
    { ms: timeoutMs, expired: () => localize("转写记录暂时无法保存") },
    envelopeData,
  );
}

export async function finishInterview(
  accessToken: string,
  interviewId: InterviewId,
  durationSeconds: number,
  timeoutMs = FINISH_TIMEOUT_MS,
): Promise<void> {
  await recordingCall(
    interviewPath(interviewId, "finish"),
    accessToken,
    { method: "POST", body: JSON.stringify({ durationSeconds }) },
    { ms: timeoutMs, expired: () => localize("录音已停止，但结束状态未同步。请重新打开记录检查。") },
    async (response) => {
      await response.body?.cancel().catch(() => {});
    },
  );
}

export interface AnswerRequest {
  accessToken: string;
  interviewId: InterviewId;
  question: string;
  currentQuestion: string;
  userAnswer: string;
  language: string;
  responseLength: string;
  resumeContext: string;
  jobDescription: string;
  targetRole: string;
  seniority: string;
  answerPreferences: Pick<AnswerPreferences, "modelChoice" | "extraRequirements" | "useKnowledge" | "knowledgeLimit">;
  signal?: AbortSignal;
  onText: (text: string) => void;
  /** Limits to the first body byte and between chunks. */
  firstByteMs?: number;
  idleMs?: number;
}

export function answerRequestBody(request: AnswerRequest): string {
  const { modelChoice, extraRequirements, useKnowledge, knowledgeLimit } = request.answerPreferences;
  return JSON.stringify({
    question: request.question,
    currentQuestion: request.currentQuestion,
    userAnswer: request.userAnswer,
    language: request.language,
    responseLength: request.responseLength,
    resumeContext: request.resumeContext,
    jobDescription: request.jobDescription,
    targetRole: request.targetRole,
    seniority: request.seniority,
    modelChoice,
    extraRequirements,
    useKnowledge,
    knowledgeLimit,
  });
}

/**
 * Asks for an answer and streams its text to `onText`. A service that sends nothing of the
 * answer within the first limit fails with the not-in-time text; a stream that breaks off, is
 * malformed or stalls past the idle limit fails with the interrupted-answer text; a cancelled
 * request fails with the cancellation itself.
 */
export async function requestAnswer(request: AnswerRequest): Promise<void> {
  const { signal, onText } = request;
  const firstByteMs = request.firstByteMs ?? ANSWER_FIRST_BYTE_MS;
  const idleMs = request.idleMs ?? ANSWER_IDLE_MS;
  const limit = new TimeLimit(signal, () => new Error(notAnsweredInTimeText()));
  limit.arm(firstByteMs);
  const onChunk = () => limit.arm(idleMs, () => new Error(interruptedText()));
  try {
    let response: Response;
    try {
      response = await apiFetch(interviewPath(request.interviewId, "turn"), request.accessToken, {
        method: "POST",
        body: answerRequestBody(request),
        headers: { Accept: ANSWER_MEDIA_TYPE },
        signal: limit.signal,
      });
    } catch (reason) {
      throw limit.failure(reason);
    }
    const contentType = (response.headers.get("content-type") ?? "").toLowerCase();
    if (response.body && contentType.includes(ANSWER_MEDIA_TYPE)) {
      try {
        await readAnswerStream(response.body, onText, limit.signal, onChunk);
      } catch (reason) {
        if (signal?.aborted) throw reason;
        if (limit.expired) throw limit.failure(reason);
        throw new Error(interruptedText());
      }
      return;
    }
    // Any other reply is the answer as plain text, whatever type it names (or none).
    if (!response.body) throw new Error(localize("回答流不可用"));
    await readPlainText(response.body, onText, limit, onChunk);
  } finally {
    limit.dispose();
  }
}

async function readPlainText(
  body: ReadableStream<Uint8Array>,
  onText: (text: string) => void,
  limit: TimeLimit,
  onChunk: () => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  const cancel = () => {
    reader.cancel().catch(() => {});
  };
  limit.signal.addEventListener("abort", cancel, { once: true });
  try {
    for (;;) {
      if (limit.signal.aborted) throw limit.failure(limit.signal.reason);
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (reason) {
        throw limit.failure(reason);
      }
      if (limit.signal.aborted) throw limit.failure(limit.signal.reason);
      if (chunk.done) {
        const rest = decoder.decode();
        if (rest) onText(rest);
        return;
      }
      onChunk();
      const piece = decoder.decode(chunk.value, { stream: true });
      if (piece) onText(piece);
    }
  } finally {
    limit.signal.removeEventListener("abort", cancel);
    cancel();
  }
}

export interface InterviewPage {
  records: { id: InterviewId; title: string; createdAt: string; durationSeconds?: number | null }[];
  pages: number;
  total: number;
  page: number;
}

export interface InterviewList extends InterviewPage {
  sessions: SavedInterview[];
}

const invalidReply = () => new Error(localize("请求失败"));
const asObject = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
const durationOf = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export async function listInterviews(accessToken: string, page = 1, query = ""): Promise<InterviewList> {
  const response = await apiFetch(`/api/interviews/manage?page=${page}&q=${encodeURIComponent(query)}`, accessToken);
  const reply = asObject(await response.json());
  if (!reply || !Array.isArray(reply.records)) throw invalidReply();
  const sessions = reply.records.map((entry): SavedInterview => {
    const record = asObject(entry);
    if (!record) throw invalidReply();
    return {
      id: record.id as InterviewId,
      title: String(record.title ?? ""),
      createdAt: Date.parse(String(record.createdAt)),
      durationSeconds: durationOf(record.durationSeconds),
      transcriptCount: null,
      reviewStatus: "ready",
    };
  });
  return { ...(reply as unknown as InterviewPage), sessions };
}

export async function fetchInterview(accessToken: string, interviewId: InterviewId): Promise<InterviewDetailView> {
  const data = asObject(await apiData<unknown>(interviewPath(interviewId), accessToken));
  const session = asObject(data?.session);
  const interview = asObject(session?.interview);
  if (!data || !session || !interview || !Array.isArray(data.transcript) || !Array.isArray(data.turns)) throw invalidReply();
  const transcript = data.transcript.map((entry): TranscriptSegment => {
    const item = asObject(entry);
    const record = asObject(item?.transcript);
    if (!item || !record) throw invalidReply();
    return {
      id: String(item.id),
      source: record.source === "system" ? "system" : "microphone",
      text: String(record.text ?? ""),
      committed: true,
      startedAt: Number(record.startedAt),
    };
  });
  const turns = data.turns.map((entry): AnswerTurn => {
    const item = asObject(entry);
    const turn = asObject(item?.interviewTurn);
    if (!item || !turn) throw invalidReply();
    return {
      id: String(item.id),
      question: String(turn.question ?? ""),
      userAnswer: String(turn.userAnswer ?? ""),
      assistantAnswer: String(turn.assistantAnswer ?? ""),
    };
  });
  return {
    id: session.id as InterviewId,
    title: String(session.title ?? ""),
    createdAt: Date.parse(String(session.createdAt)),
    durationSeconds: durationOf(interview.durationSeconds),
    transcriptCount: transcript.length,
    reviewStatus: "ready",
    transcript,
    turns,
  };
}
