// The models the two model-cycling shortcuts rotate through, kept in the order they were
// ticked. Only catalogue models can enter a pool.
import { useCallback, useEffect, useState } from "react";
import {
  LEGACY_SCREENSHOT_MODEL,
  SCREENSHOT_MODEL_CHOICES,
  VOICE_MODEL_CHOICES,
  type ScreenshotModelChoice,
  type VoiceModelChoice,
} from "./catalogues";
import { asRecord, ownField, readStoredJson, writeStoredJson } from "./storage";

export const MODEL_POOLS_KEY = "cv-model-pools-v1";

export interface ModelPools {
  voice: VoiceModelChoice[];
  screenshot: ScreenshotModelChoice[];
}

export type ModelPoolKind = keyof ModelPools;

function distinctAllowed<T extends string>(value: unknown[], allowed: readonly T[]): T[] {
  const kept: T[] = [];
  for (const entry of value) {
    if (typeof entry === "string" && (allowed as readonly string[]).includes(entry) && !kept.includes(entry as T)) {
      kept.push(entry as T);
    }
  }
  return kept;
}

export function normalizeModelPools(stored: unknown): ModelPools {
  const record = asRecord(stored);
  const voiceStored = ownField(record, "voice");
  const screenshotStored = ownField(record, "screenshot");
  const voice = Array.isArray(voiceStored)
    ? distinctAllowed(voiceStored, VOICE_MODEL_CHOICES)
    : [...VOICE_MODEL_CHOICES];
  const screenshotPicked = Array.isArray(screenshotStored)
    ? distinctAllowed(screenshotStored, SCREENSHOT_MODEL_CHOICES)
    : [...SCREENSHOT_MODEL_CHOICES];
  let screenshot = distinctAllowed(
    screenshotPicked.map((model) => (model === LEGACY_SCREENSHOT_MODEL ? "auto" : model)),
    SCREENSHOT_MODEL_CHOICES,
  );
  if (Array.isArray(screenshotStored) && screenshotStored.length > 0 && screenshot.length === 0) {
    screenshot = ["auto"];
  }
  return { voice, screenshot };
}

/** The model after `current` among the pooled models the service offers now, or none. */
export function nextPooledModel<T extends string>(
  current: string,
  pool: readonly T[],
  offered: readonly string[],
): T | undefined {
  const candidates: T[] = [];
  for (const model of pool) {
    if (offered.includes(model) && !candidates.includes(model)) candidates.push(model);
  }
  if (candidates.length === 0) return undefined;
  const index = candidates.indexOf(current as T);
  return index < 0 ? candidates[0] : candidates[(index + 1) % candidates.length];
}

export interface ModelPoolsState {
  pools: ModelPools;
  toggle: (kind: ModelPoolKind, model: string, enabled: boolean) => void;
}

export function useModelPools(): ModelPoolsState {
  const [pools, setPools] = useState<ModelPools>(() => normalizeModelPools(readStoredJson(MODEL_POOLS_KEY)));

  // Rewritten after mount too, so an old stored value is kept in normal form.
  useEffect(() => {
    writeStoredJson(MODEL_POOLS_KEY, pools);
  }, [pools]);

  const toggle = useCallback((kind: ModelPoolKind, model: string, enabled: boolean) => {
    setPools((previous) => {
      const current: string[] = previous[kind];
      // Normalising again keeps models outside the catalogue out; a screenshot pool that
      // held nothing else then reads as "auto", as a stored one does.
      const next = enabled ? [...current, model] : current.filter((entry) => entry !== model);
      return normalizeModelPools({ ...previous, [kind]: next });
    });
  }, []);

  return { pools, toggle };
}
