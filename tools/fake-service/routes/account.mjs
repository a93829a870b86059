// The account, model-option and price endpoints. A route module exports `routes` (each
// {method, path, handle(request, state, service)}), and may export `initialState()` (merged
// into the service's state), `control` (extra control endpoints) and `start(service)`.
import { envelope, requireToken } from "../support.mjs";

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

export const routes = [
  {
    method: "POST",
    path: "/api/desktop/account",
    handle: (request, state, service) => requireToken(request, service) ?? envelope(state.account),
  },
  {
    method: "GET",
    path: "/api/desktop/model-options",
    handle: (request, state, service) => requireToken(request, service) ?? envelope(state.models),
  },
  {
    method: "GET",
    path: "/api/pricing/credits",
    handle: (_request, state) => ({ status: 200, body: state.pricing }),
  },
];
