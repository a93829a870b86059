// Screenshot solving: POST /api/interviews/screenshot checks the request as the service reads
// it and answers with a Markdown text that echoes what it received, so tests can see what the
// page sent; each solve spends the chosen model's credits from state.account.
//
//   body     {images, question, programmingLanguage, mode, language, intent, modelChoice,
//            previousAnswer}, keys in exactly this order; 1 to 5 images, each a base64 data URL
//            of a PNG or JPEG whose bytes begin as its type says, 1 to 2,000,000 bytes decoded;
//            "solve" carries an empty previousAnswer, "debug" 1 to 24,000 UTF-16 code units of
//            well-formed text
//   answers  200 {answer, sessionId}; 400 for a malformed request; 401 without a valid token;
//            402 when the balance does not cover the model; 409 for a model the service does
//            not list (state.models.screenshot); 413 for a body over 9,100,000 bytes
//
// state.screenshot: {fault, status, solves}. `status` answers every solve with that status;
// `fault` (control screenshot/fault {fault}, null clears) is one of
//   "hang"      never answers           "partial"   headers and half a body, then nothing
//   "reset"     half a body, then a connection reset
//   "hold"      the normal answer once POST /__control/release {name: "screenshot"}
//   "not-json"  200 with a text body     "answer-number" 200 {answer: 42}    "empty" 200 {}
// A client that hangs up first shows as `aborted: true` in the request log.
import { failure, requireToken } from "../support.mjs";

export const SCREENSHOT_PATH = "/api/interviews/screenshot";
export const MAX_BODY_BYTES = 9_100_000;
export const MAX_IMAGE_BYTES = 2_000_000;
export const MAX_PREVIOUS_ANSWER = 24_000;
export const REQUEST_KEYS = [
  "images", "question", "programmingLanguage", "mode", "language", "intent", "modelChoice", "previousAnswer",
];
export const HOLD_NAME = "screenshot";
const FAULTS = new Set(["hang", "partial", "reset", "hold", "not-json", "answer-number", "empty"]);
const MODES = new Set(["general", "leetcode", "acm"]);
const IMAGE_URL = /^data:image\/(png|jpeg);base64,([A-Za-z0-9+/]*={0,2})$/;
const MAGIC = {
  png: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  jpeg: Buffer.from([0xff, 0xd8, 0xff]),
};

export function initialState() {
  return { screenshot: { fault: null, status: null, solves: 0 } };
}

const refuse = (message) => failure(400, message);
const isWellFormed = (text) => !/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(text);

/** The images of a request as {format, bytes}, or the reason they are refused. */
export function readImages(images) {
  if (!Array.isArray(images) || images.length < 1 || images.length > 5) return { error: "images: 1 to 5 expected" };
  const read = [];
  for (const [index, url] of images.entries()) {
    const match = typeof url === "string" ? IMAGE_URL.exec(url) : null;
    if (!match) return { error: `images[${index}]: not a PNG or JPEG data URL` };
    const [, format, base64] = match;
    const bytes = Buffer.from(base64, "base64");
    if (bytes.length === 0 || bytes.length > MAX_IMAGE_BYTES) return { error: `images[${index}]: ${bytes.length} bytes` };
    if (!bytes.subarray(0, MAGIC[format].length).equals(MAGIC[format])) {
      return { error: `images[${index}]: the bytes are not a ${format.toUpperCase()}` };
    }
    read.push({ format, bytes: bytes.length });
  }
  return { images: read };
}

/** What is wrong with a request's fields, or null. */
export function requestError(json) {
  if (!json || typeof json !== "object" || Array.isArray(json)) return "a JSON object expected";
  const keys = Object.keys(json);
  if (keys.join(",") !== REQUEST_KEYS.join(",")) return `keys ${keys.join(",")} instead of ${REQUEST_KEYS.join(",")}`;
  for (const key of ["question", "programmingLanguage", "language", "modelChoice", "previousAnswer"]) {
    if (typeof json[key] !== "string") return `${key}: a string expected`;
  }
  if (!MODES.has(json.mode)) return `mode: ${JSON.stringify(json.mode)}`;
  if (json.intent === "solve" && json.previousAnswer !== "") return "previousAnswer: empty for solve";
  if (json.intent === "debug") {
    if (json.previousAnswer === "" || json.previousAnswer.length > MAX_PREVIOUS_ANSWER) return "previousAnswer: 1 to 24000 units for debug";
    if (!isWellFormed(json.previousAnswer)) return "previousAnswer: not well-formed text";
  } else if (json.intent !== "solve") {
    return `intent: ${JSON.stringify(json.intent)}`;
  }
  return null;
}

function markdownAnswer(json, images) {
  const lines = [
    `## ${json.intent === "debug" ? "Debug" : "Solve"}`,
    "",
    `- intent: ${json.intent}`,
    `- images: ${images.length}`,
    ...images.map((image, index) => `  - image ${index + 1}: ${image.format}, ${image.bytes} bytes`),
    `- question: ${json.question === "" ? "(none)" : json.question}`,
    `- programming language: ${json.programmingLanguage}`,
    `- language: ${json.language}`,
    `- mode: ${json.mode}`,
    `- model: ${json.modelChoice}`,
  ];
  if (json.intent === "debug") lines.push(`- previous answer: ${json.previousAnswer.length} units`);
  lines.push("", "```python", "def solve():", "    return 42", "```", "");
  return lines.join("\n");
}

function faultAnswer(fault, reply) {
  const text = JSON.stringify(reply);
  const half = text.slice(0, Math.ceil(text.length / 2));
  switch (fault) {
    case "hang":
      return { hang: true };
    case "partial":
      return { status: 200, headers: { "content-type": "application/json" }, chunks: [half], stall: true };
    case "reset":
      return { status: 200, headers: { "content-type": "application/json" }, chunks: [half], destroy: true };
    case "hold":
      return { status: 200, body: reply, hold: HOLD_NAME };
    case "not-json":
      return { status: 200, body: "<html>solved</html>" };
    case "answer-number":
      return { status: 200, body: { answer: 42, sessionId: reply.sessionId } };
    case "empty":
      return { status: 200, body: {} };
    default:
      return { status: 200, body: reply };
  }
}

function solve(request, state, service) {
  const denied = requireToken(request, service);
  if (denied) return denied;
  if (request.rawBody.length > MAX_BODY_BYTES) return failure(413, "request too large");
  const settings = state.screenshot;
  if (settings.status) return failure(settings.status, "scripted failure");
  const json = request.json;
  const wrong = requestError(json);
  if (wrong) return refuse(wrong);
  const read = readImages(json.images);
  if (read.error) return refuse(read.error);
  const model = (state.models?.screenshot ?? []).find((entry) => entry.value === json.modelChoice);
  if (!model) return failure(409, "screenshot model retired");
  const cost = Number(model.credits) || 0;
  const account = state.account;
  if (account && account.remainingCredits < cost) return failure(402, "insufficient credits");
  // The fault decides how the reply travels; the solve is spent either way, as on the service.
  if (account) account.remainingCredits -= cost;
  settings.solves += 1;
  const reply = { answer: markdownAnswer(json, read.images), sessionId: `shot-${settings.solves}` };
  return faultAnswer(settings.fault, reply);
}

export const routes = [{ method: "POST", path: SCREENSHOT_PATH, handle: solve }];

export const control = {
  "screenshot/fault": ({ fault = null }, service) => {
    if (fault !== null && !FAULTS.has(fault)) throw new Error(`unknown fault ${fault}`);
    service.state.screenshot.fault = fault;
    return { fault };
  },
};
