// Default answers of the fake service's API, one entry per endpoint. A handler gets the
// request ({method, path, query, headers, body, json}) and the shared state, and returns
// {status, headers, body} (body: a string, a Buffer or a JSON value).

export const VOICE_MODELS = [
  { value: "auto", label: "自动选择", credits: 5 },
  { value: "default", label: "推荐模型", credits: 5 },
  { value: "chinese", label: "chinese", credits: 5 },
  { value: "google/gemini-2.5-flash", label: "google/gemini-2.5-flash", credits: 6 },
  { value: "z-ai/glm-5.3-flash", label: "z-ai/glm-5.3-flash", credits: 6 },
  { value: "deepseek/deepseek-v4-flash", label: "deepseek/deepseek-v4-flash", credits: 6 },
  { value: "openai/gpt-5.6-luna", label: "openai/gpt-5.6-luna", credits: 8 },
  { value: "google/gemini-3.5-flash-lite", label: "google/gemini-3.5-flash-lite", credits: 4 },
  { value: "openai/gpt-5.6-terra", label: "openai/gpt-5.6-terra", credits: 12 },
];

export const SCREENSHOT_MODELS = [
  { value: "auto", label: "自动 · 视觉识别", credits: 10 },
  { value: "openai/gpt-5.6-terra", label: "openai/gpt-5.6-terra", credits: 20 },
];

export function initialState() {
  return {
    account: { name: "Test User", email: "test@example.com", remainingCredits: 1000 },
    models: { voice: structuredClone(VOICE_MODELS), screenshot: structuredClone(SCREENSHOT_MODELS) },
    pricing: {
      audio: 2,
      review: 30,
      models: {
        voice: VOICE_MODELS.map(({ value, credits }) => ({ value, credits })),
        screenshot: SCREENSHOT_MODELS.map(({ value, credits }) => ({ value, credits })),
      },
    },
  };
}

const envelope = (data) => ({ status: 200, body: { code: 0, message: "", data } });

/** Signed-in endpoints answer 401 without a bearer token, as the service does. */
function requireToken(request) {
  const header = request.headers.authorization ?? "";
  return /^Bearer \S+/.test(header) ? null : { status: 401, body: { code: 401, message: "unauthorized", data: null } };
}

export const DEFAULT_ROUTES = [
  {
    method: "POST",
    path: "/api/desktop/account",
    handle: (request, state) => requireToken(request) ?? envelope(state.account),
  },
  {
    method: "GET",
    path: "/api/desktop/model-options",
    handle: (request, state) => requireToken(request) ?? envelope(state.models),
  },
  {
    method: "GET",
    path: "/api/pricing/credits",
    handle: (_request, state) => ({ status: 200, body: state.pricing }),
  },
];
