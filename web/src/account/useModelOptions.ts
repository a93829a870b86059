// The answer and screenshot models the service offers, reloaded whenever the token changes.
// A slow older load never overwrites a newer one.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize } from "../i18n/uiLanguage";
import { fetchModelOptions, modelShortLabel, type ModelOption } from "./accountApi";

export interface ModelOptionsState {
  voice: ModelOption[];
  screenshot: ModelOption[];
  loading: boolean;
  error: string;
  refresh: () => Promise<void>;
}

function shortened(list: unknown): ModelOption[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((item): item is ModelOption => typeof item === "object" && item !== null && typeof item.value === "string")
    .map((item) => ({ ...item, label: modelShortLabel(typeof item.label === "string" ? item.label : item.value) }));
}

export function useModelOptions(token: string): ModelOptionsState {
  const [voice, setVoice] = useState<ModelOption[]>([]);
  const [screenshot, setScreenshot] = useState<ModelOption[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  // Every load takes a generation; only the newest may store its lists or its failure. The
  // load that a token change starts (even one without a token) so also ends a refresh in
  // flight, which carries no signal.
  const generation = useRef(0);

  const load = useCallback(
    async (signal?: AbortSignal) => {
      const mine = ++generation.current;
      if (!token) return;
      const stale = () => mine !== generation.current;
      setLoading(true);
      setError("");
      try {
        const options = await fetchModelOptions(token, { signal });
        if (stale()) return;
        setVoice(shortened(options?.voice));
        setScreenshot(shortened(options?.screenshot));
      } catch (failure) {
        if (stale()) return;
        const message = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
        setError(message || localize("模型列表加载失败"));
      } finally {
        if (!stale()) setLoading(false);
      }
    },
    [token],
  );

  useEffect(() => {
    setVoice([]);
    setScreenshot([]);
    setLoading(false);
    setError("");
    const controller = new AbortController();
    void load(controller.signal);
    return () => controller.abort();
  }, [load]);

  const refresh = useCallback(() => load(), [load]);
  return { voice, screenshot, loading, error, refresh };
}
