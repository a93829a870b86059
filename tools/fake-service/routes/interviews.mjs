// The interview endpoints: relay credentials (a unique token and session per call), creating
// an interview (its id configurable, "a/b?c#d" say, to check path encoding), transcript
// uploads, the streamed answer with its scripted pieces and faults, finishing, the list and
// the detail. Everything a test needs to check lands in the state:
//   state.relayTokens        [{sessionToken, sessionId, language, client, accessToken, used}]
//   state.interviews         [{id, body, createdAt, transcript: [segment...], turnRequests,
//                             turns, finished: {durationSeconds, at} | null}]; segments are
//                             kept by id, as the service keeps them: an upload again of an id
//                             replaces its segment in place, never adds a second
//   state.nextInterviewId    the id the next creation answers (then counting on from 1001)
//   state.answer             how "turn" answers: {texts, delayMs, fault, status}
//     texts    the answer's pieces, one "text" line each, then a "done" line
//     delayMs  pause between body chunks; chunks are cut inside lines and inside a UTF-8
//              character on purpose
//     fault    null | "no-done" | "malformed" | "long-line" | "text/plain" | "json" |
//              "untyped" (the text without a Content-Type) | "stall" | "reset"
//     status   a failed status instead (401, 402, 500, ...)
// failTimes, hang and destroy reach every route through the service's route overrides.
import { envelope, failure, requireToken } from "../support.mjs";

export const ANSWER_MEDIA_TYPE = "application/x-cvn-answer+ndjson";
const PAGE_SIZE = 10;

export function initialState() {
  return {
    relayTokens: [],
    interviews: [],
    nextInterviewId: null,
    interviewCounter: 1000,
    answer: { texts: ["Start with the trade-offs. ", "Then give one example — ", "and close with €."], delayMs: 20, fault: null, status: null },
  };
}

let tokenCounter = 0;

function findInterview(state, id) {
  return state.interviews.find((entry) => String(entry.id) === String(id)) ?? null;
}

function ndjson(records) {
  return records.map((record) => `${JSON.stringify(record)}\n`).join("");
}

// Cuts the body into chunks at awkward places: inside lines and inside multi-byte characters.
function awkwardChunks(text, delayMs) {
  const bytes = Buffer.from(text, "utf8");
  const chunks = [];
  let at = 0;
  let step = 7;
  while (at < bytes.length) {
    // Prefer a cut right after the first byte of a multi-byte character.
    let end = Math.min(bytes.length, at + step);
    for (let i = at + 1; i < Math.min(bytes.length, at + step + 8); i += 1) {
      if (bytes[i - 1] >= 0xc0) {
        end = i;
        break;
      }
    }
    chunks.push(bytes.subarray(at, end));
    if (delayMs > 0) chunks.push({ delayMs });
    at = end;
    step = step === 7 ? 13 : 7;
  }
  return chunks;
}

function answerReply(state) {
  const { texts = [], delayMs = 0, fault = null, status = null } = state.answer ?? {};
  if (status) return failure(status, "answer failed");
  const text = texts.join("");
  const lines = texts.map((piece) => ({ type: "text", text: piece }));
  switch (fault) {
    case "text/plain":
      return { headers: { "content-type": "text/plain; charset=utf-8" }, chunks: awkwardChunks(text, delayMs) };
    case "untyped":
      return { headers: { "content-type": null }, chunks: awkwardChunks(text, delayMs) };
    case "json":
      return { headers: { "content-type": "application/json" }, body: { answer: text } };
    case "no-done":
      return { headers: { "content-type": ANSWER_MEDIA_TYPE }, chunks: awkwardChunks(ndjson(lines), delayMs) };
    case "malformed":
      return {
        headers: { "content-type": ANSWER_MEDIA_TYPE },
        chunks: awkwardChunks(`${ndjson(lines.slice(0, 1))}{"type":"text","text":\n${ndjson([{ type: "done" }])}`, delayMs),
      };
    case "long-line":
      return {
        headers: { "content-type": ANSWER_MEDIA_TYPE },
        chunks: [ndjson(lines.slice(0, 1)), ndjson([{ type: "text", text: "x".repeat(100_001) }]), ndjson([{ type: "done" }])],
      };
    case "stall":
      return { headers: { "content-type": ANSWER_MEDIA_TYPE }, chunks: [ndjson(lines.slice(0, 1))], stall: true };
    case "reset":
      return { headers: { "content-type": ANSWER_MEDIA_TYPE }, chunks: [ndjson(lines.slice(0, 1))], destroy: true };
    default:
      return {
        headers: { "content-type": `${ANSWER_MEDIA_TYPE}; charset=utf-8` },
        chunks: awkwardChunks(ndjson([...lines, { type: "done" }]), delayMs),
      };
  }
}

function detailOf(interview) {
  return {
    session: {
      id: interview.id,
      title: interview.body?.title ?? "",
      createdAt: interview.createdAt,
      interview: interview.finished ? { durationSeconds: interview.finished.durationSeconds } : {},
    },
    transcript: interview.transcript.map((segment, index) => ({
      id: segment.id ?? `t${index}`,
      transcript: { source: segment.source, text: segment.text, startedAt: segment.startedAt },
    })),
    turns: interview.turns.map((turn, index) => ({ id: `turn-${index + 1}`, interviewTurn: turn })),
  };
}

export const routes = [
  {
    method: "POST",
    path: "/api/interviews/realtime-transcription-token",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      tokenCounter += 1;
      const issued = {
        sessionToken: `relay-token-${tokenCounter}-${Math.random().toString(36).slice(2, 10)}`,
        sessionId: `session-${tokenCounter}`,
        language: request.json?.language ?? null,
        client: request.json?.client ?? null,
        accessToken: request.headers.authorization?.replace(/^Bearer /, "") ?? "",
        used: false,
      };
      state.relayTokens.push(issued);
      return {
        status: 200,
        body: {
          protocol: "cvn-dual-channel-v1",
          transport: "websocket",
          websocketUrl: service.hooks.relayUrl ?? "ws://127.0.0.1:3001/v1/listen",
          sessionToken: issued.sessionToken,
          sessionId: issued.sessionId,
        },
      };
    },
  },
  {
    method: "POST",
    path: "/api/interviews/new",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      state.interviewCounter += 1;
      const id = state.nextInterviewId ?? state.interviewCounter;
      state.nextInterviewId = null;
      state.interviews.push({
        id,
        body: request.json ?? null,
        createdAt: new Date().toISOString(),
        transcript: [],
        turnRequests: [],
        turns: [],
        finished: null,
      });
      return envelope({ id });
    },
  },
  {
    method: "POST",
    path: "/api/interviews/:id/transcript",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const interview = findInterview(state, request.params.id);
      if (!interview) return failure(404, "interview not found");
      const segment = request.json ?? null;
      const at = segment?.id === undefined ? -1 : interview.transcript.findIndex((kept) => kept?.id === segment.id);
      if (at >= 0) interview.transcript[at] = segment;
      else interview.transcript.push(segment);
      return envelope(null);
    },
  },
  {
    method: "POST",
    path: "/api/interviews/:id/turn",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const interview = findInterview(state, request.params.id);
      if (!interview) return failure(404, "interview not found");
      interview.turnRequests.push({ body: request.json ?? null, accept: request.headers.accept ?? "", time: Date.now() });
      const reply = answerReply(state);
      if (reply.status === undefined || reply.status === 200) {
        interview.turns.push({
          question: request.json?.currentQuestion ?? "",
          userAnswer: request.json?.userAnswer ?? "",
          assistantAnswer: (state.answer?.texts ?? []).join(""),
        });
      }
      return reply;
    },
  },
  {
    method: "POST",
    path: "/api/interviews/:id/finish",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const interview = findInterview(state, request.params.id);
      if (!interview) return failure(404, "interview not found");
      interview.finished = { durationSeconds: request.json?.durationSeconds ?? null, at: Date.now() };
      return { status: 200, body: { ok: true } };
    },
  },
  {
    method: "GET",
    path: "/api/interviews/manage",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const query = (request.query.get("q") ?? "").toLowerCase();
      const matching = state.interviews
        .filter((entry) => String(entry.body?.title ?? "").toLowerCase().includes(query))
        .slice()
        .reverse();
      const pages = Math.max(1, Math.ceil(matching.length / PAGE_SIZE));
      const page = Math.min(pages, Math.max(1, Number.parseInt(request.query.get("page") ?? "1", 10) || 1));
      const records = matching.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE).map((entry) => ({
        id: entry.id,
        title: entry.body?.title ?? "",
        createdAt: entry.createdAt,
        durationSeconds: entry.finished?.durationSeconds ?? null,
      }));
      return { status: 200, body: { records, pages, total: matching.length, page } };
    },
  },
  {
    method: "GET",
    path: "/api/interviews/:id",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const interview = findInterview(state, request.params.id);
      return interview ? envelope(detailOf(interview)) : failure(404, "interview not found");
    },
  },
];
