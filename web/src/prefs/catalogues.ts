// Model identifiers the service provides, and the programming languages a solve may ask
// for. Stored preferences and phone commands accept these values only.

export const VOICE_MODEL_IDS = [
  "google/gemini-2.5-flash",
  "z-ai/glm-5.3-flash",
  "deepseek/deepseek-v4-flash",
  "openai/gpt-5.6-luna",
  "google/gemini-3.5-flash-lite",
  "openai/gpt-5.6-terra",
] as const;

export const VOICE_MODEL_CHOICES = ["auto", "default", "chinese", ...VOICE_MODEL_IDS] as const;
export type VoiceModelChoice = (typeof VOICE_MODEL_CHOICES)[number];

export const LEGACY_SCREENSHOT_MODEL = "google/gemini-3.5-flash-lite";

export const SCREENSHOT_MODEL_IDS = [LEGACY_SCREENSHOT_MODEL, "openai/gpt-5.6-terra"] as const;

export const SCREENSHOT_MODEL_CHOICES = ["auto", ...SCREENSHOT_MODEL_IDS] as const;
export type ScreenshotModelChoice = (typeof SCREENSHOT_MODEL_CHOICES)[number];

export const PROGRAMMING_LANGUAGES = [
  "Python", "JavaScript", "Java", "TypeScript", "C++", "C", "C#", "Go", "Rust", "PHP", "Swift",
  "Kotlin", "Dart", "Bash", "Ruby", "SQL", "R", "MATLAB", "Solidity", "CUDA", "Verilog",
  "SystemVerilog",
] as const;
export type ProgrammingLanguage = (typeof PROGRAMMING_LANGUAGES)[number];
