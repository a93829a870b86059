// The AI review of a stored interview: GET and POST /api/interviews/<id>/review (bare JSON,
// no envelope). An interview exists when the interview routes hold it (state.interviews) or
// when state.reviews has an entry for its id. What a test reads or sets:
//   state.reviews          {"<id>": {supported?, running?, costCredits?, options?, review?}}
//                          per-interview state; the GET answers it over the defaults
//   state.reviewDefaults   {supported, running, options} of interviews without their own
//   state.reviewReport     a report every new review carries instead of the generated one
//   state.reviewFailure    each POST while set: {status, error} (a JSON error body),
//                          {status, text} (a body that is not JSON), {status, body} (any
//                          JSON body, a 2xx without a review say), or {drop: "before"} /
//                          {drop: "after"} (the connection is reset before anything happens,
//                          or after the review was made and charged)
//   state.reviewRequests   every POST: {interviewId, requestId, body, accessToken, outcome}
//   state.reviewCharges    every charge: {interviewId, requestId, credits}
// A POST is charged once per requestId and interview (state.pricing.review credits, taken
// from state.account.remainingCredits); a repeat answers the review that id made. The error
// codes: 401 review_sign_in, 402 review_credits, 409 review_busy (running), 422 review_empty
// (no candidate answer saved), 500 review_failed.
import { bearerToken, requireToken } from "../support.mjs";

export const REVIEW_ERROR_STATUS = {
  review_sign_in: 401,
  review_credits: 402,
  review_busy: 409,
  review_empty: 422,
  review_invalid_evidence: 422,
  review_too_large: 413,
  review_failed: 500,
};

export function initialState() {
  return {
    reviews: {},
    reviewDefaults: {
      supported: true,
      running: false,
      options: { language: "zh", resumeContext: "", jobDescription: "", direction: "", focus: "" },
    },
    reviewReport: null,
    reviewFailure: null,
    reviewRequests: [],
    reviewCharges: [],
    reviewsByRequest: {},
  };
}

const reviewError = (code) => ({ status: REVIEW_ERROR_STATUS[code] ?? 500, body: { error: code } });

function storedInterview(state, id) {
  return (state.interviews ?? []).find((entry) => String(entry.id) === String(id)) ?? null;
}

function reviewEntry(state, id) {
  const known = Object.hasOwn(state.reviews, id) || storedInterview(state, id) !== null;
  if (!known) return null;
  if (!Object.hasOwn(state.reviews, id)) state.reviews[id] = {};
  return state.reviews[id];
}

function costOf(state, entry) {
  return typeof entry.costCredits === "number" ? entry.costCredits : (state.pricing?.review ?? 30);
}

function reviewState(state, entry) {
  const defaults = state.reviewDefaults;
  return {
    supported: entry.supported ?? defaults.supported,
    running: entry.running ?? defaults.running,
    costCredits: costOf(state, entry),
    options: entry.options ?? structuredClone(defaults.options),
    ...(entry.review ? { review: entry.review } : {}),
  };
}

const clip = (text, length) => (String(text).length > length ? `${String(text).slice(0, length)}…` : String(text));

// A small report from the interview's own transcript and turns, quoting ids the detail gives.
function generatedReport(interview) {
  const transcript = interview?.transcript ?? [];
  const turns = interview?.turns ?? [];
  const firstSegment = transcript.find((segment) => segment?.id);
  const evidence = firstSegment
    ? [{ sourceId: `transcript-${firstSegment.id}`, quote: clip(firstSegment.text ?? "", 60) }]
    : [];
  const dimension = (score, reason) => ({ score, reason, evidence });
  return {
    overall: 72,
    summary: "Clear answers with room for more structure.",
    limitations: transcript.length < 4 ? ["Short transcript."] : [],
    dimensions: {
      communication: dimension(78, "Speaks clearly."),
      relevance: dimension(74, "Mostly on topic."),
      structure: dimension(65, "Answers lack a summary."),
      jobFit: dimension(70, "Fits the role."),
    },
    strengths: ["Concrete examples"],
    improvements: ["Lead with the conclusion", "Quantify results"],
    questions: turns.map((turn, index) => ({
      question: turn.question ?? "",
      score: turn.userAnswer ? 70 : null,
      candidateAnswer: turn.userAnswer ?? "",
      assessment: "Reasonable.",
      evidence: turn.userAnswer ? [{ sourceId: `answer-turn-${index + 1}`, quote: clip(turn.userAnswer, 60) }] : [],
      nextStep: "Add one metric.",
    })),
  };
}

function hasCandidateAnswers(interview) {
  // Interviews that only the review state knows count as answered.
  if (!interview) return true;
  return (interview.turns ?? []).some((turn) => typeof turn?.userAnswer === "string" && turn.userAnswer.trim() !== "");
}

// The review routes answer a missing or expired token in their own words.
function signInError(request, service) {
  return requireToken(request, service) ? reviewError("review_sign_in") : null;
}

export const routes = [
  {
    method: "GET",
    path: "/api/interviews/:id/review",
    handle: (request, state, service) => {
      const denied = signInError(request, service);
      if (denied) return denied;
      const entry = reviewEntry(state, request.params.id);
      if (!entry) return { status: 404, body: { error: "not_found" } };
      return { status: 200, body: reviewState(state, entry) };
    },
  },
  {
    method: "POST",
    path: "/api/interviews/:id/review",
    handle: (request, state, service) => {
      const id = request.params.id;
      const body = request.json;
      const record = {
        interviewId: id,
        requestId: body?.requestId ?? null,
        body: body ?? null,
        accessToken: bearerToken(request),
        outcome: "",
      };
      state.reviewRequests.push(record);
      const answer = (outcome, reply) => {
        record.outcome = outcome;
        return reply;
      };
      const denied = signInError(request, service);
      if (denied) return answer("review_sign_in", denied);
      const entry = reviewEntry(state, id);
      if (!entry) return answer("not_found", { status: 404, body: { error: "not_found" } });
      if (typeof body?.requestId !== "string" || body.requestId === "") return answer("review_failed", reviewError("review_failed"));

      const key = `${id}\n${body.requestId}`;
      if (Object.hasOwn(state.reviewsByRequest, key)) return answer("repeat", { status: 200, body: { review: state.reviewsByRequest[key] } });

      const fault = state.reviewFailure;
      if (fault?.drop === "before") return answer("dropped", { destroy: true });
      if (fault && typeof fault.text === "string") {
        return answer("text", { status: fault.status ?? 500, headers: { "content-type": "text/html" }, body: fault.text });
      }
      if (fault && typeof fault.error === "string") return answer(fault.error, { status: fault.status ?? 500, body: { error: fault.error } });
      if (fault && fault.body !== undefined) return answer("body", { status: fault.status ?? 200, body: fault.body });

      const reviewing = reviewState(state, entry);
      if (reviewing.running) return answer("review_busy", reviewError("review_busy"));
      const interview = storedInterview(state, id);
      if (!hasCandidateAnswers(interview)) return answer("review_empty", reviewError("review_empty"));
      const cost = reviewing.costCredits;
      if ((state.account?.remainingCredits ?? 0) < cost) return answer("review_credits", reviewError("review_credits"));

      if (state.account) state.account.remainingCredits -= cost;
      state.reviewCharges.push({ interviewId: id, requestId: body.requestId, credits: cost });
      const { requestId: _requestId, ...options } = body;
      const review = {
        createdAt: new Date().toISOString(),
        report: state.reviewReport ? structuredClone(state.reviewReport) : generatedReport(interview),
      };
      entry.review = review;
      entry.options = options;
      entry.running = false;
      state.reviewsByRequest[key] = review;
      if (fault?.drop === "after") return answer("dropped-after-charge", { destroy: true });
      return answer("created", { status: 200, body: { review } });
    },
  },
];
