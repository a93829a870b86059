// The screenshot solver: the display list, the queue of up to five images, the stored capture
// preferences, the solve and debug requests and the screenshot answer. Capture, import and
// solve each hold the busy flag for their whole run, so a second start does nothing. Signing
// out drops the queue, the answer and the request text and aborts a solve in flight; a token
// renewal lists the displays again but lets a running solve finish. Capture and solve resolve
// with their outcome (the error text they show when they fail), for callers that report it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Language } from "../i18n/languages";
import { localize } from "../i18n/uiLanguage";
import { CANCELLED, DONE, SKIPPED, failed, type ActionOutcome } from "../interview/actionOutcome";
import type { ProgrammingLanguage, ScreenshotModelChoice } from "../prefs/catalogues";
import {
  CAPTURE_PREFERENCES_KEY,
  readCapturePreferences,
  storedCapturePreferences,
  type CaptureMode,
  type SolveMode,
} from "../prefs/preferences";
import { readStoredJson, writeStoredJson } from "../prefs/storage";
import { errorText, isDesktopShell } from "../platform/host";
import { hostWindow } from "../platform/window";
import { importImageFile, isImportableFile } from "./imageEncoding";
import { captureScreenshot, listScreenshotDisplays, postScreenshotSolve } from "./screenshotApi";
import {
  addToQueue,
  buildSolveRequest,
  chooseDisplay,
  removeFromQueue,
  replaceInQueue,
  solveRequestBody,
  type DisplayInfo,
  type QueueState,
  type ScreenshotImage,
  type SolveIntent,
} from "./screenshotRules";

/** The window is hidden this long before a capture, so the overlay is not in the picture. */
export const CAPTURE_HIDE_DELAY_MS = 180;
/** A solve still running after this long is ended with a failure. */
export const SOLVE_DEADLINE_MS = 180_000;

export interface CaptureOptions {
  /** Take the whole display even in region mode (the phone's capture). */
  fullScreen?: boolean;
}

export interface ScreenshotSolver {
  displays: DisplayInfo[];
  displayId: number | undefined;
  setDisplayId: (id: number | undefined) => void;
  programmingLanguage: ProgrammingLanguage;
  setProgrammingLanguage: (language: ProgrammingLanguage) => void;
  mode: SolveMode;
  setMode: (mode: SolveMode) => void;
  captureMode: CaptureMode;
  setCaptureMode: (mode: CaptureMode) => void;
  modelChoice: ScreenshotModelChoice;
  setModelChoice: (choice: ScreenshotModelChoice) => void;
  question: string;
  setQuestion: (question: string) => void;
  images: ScreenshotImage[];
  selected: number;
  setSelected: (index: number) => void;
  answer: string;
  sessionId: string;
  busy: string;
  error: string;
  /** Done with the image queued; cancelled for a cancelled selection or a sign-out; skipped while busy. */
  capture: (options?: CaptureOptions) => Promise<ActionOutcome>;
  importImage: (file: File) => Promise<void>;
  crop: (dataUrl: string) => void;
  remove: (index?: number) => void;
  clear: () => void;
  /** Done with the answer shown; cancelled when aborted; skipped while busy or with no image. */
  solve: (intent?: SolveIntent) => Promise<ActionOutcome>;
  dismissError: () => void;
}

const EMPTY_QUEUE: QueueState = Object.freeze({ images: [], selected: 0 }) as QueueState;

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function newImage(data: string): ScreenshotImage {
  return { id: crypto.randomUUID(), data };
}

export function useScreenshotSolver(accessToken: string, answerLanguage: Language, onSolved?: () => void): ScreenshotSolver {
  const [initial] = useState(() => readCapturePreferences(readStoredJson(CAPTURE_PREFERENCES_KEY)));
  const [programmingLanguage, setProgrammingLanguage] = useState(initial.programmingLanguage);
  const [modelChoice, setModelChoice] = useState(initial.modelChoice);
  const [mode, setMode] = useState(initial.mode);
  const [captureMode, setCaptureMode] = useState(initial.captureMode);
  const [displayId, setDisplayId] = useState<number | undefined>(initial.displayId);
  const [displays, setDisplays] = useState<DisplayInfo[]>([]);
  const [question, setQuestion] = useState("");
  const [queue, setQueue] = useState<QueueState>(EMPTY_QUEUE);
  const [answer, setAnswer] = useState("");
  const [sessionId, setSessionId] = useState("");
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");

  // Read synchronously by the actions, so that two calls in one turn see each other.
  const busyRef = useRef(false);
  const queueRef = useRef<QueueState>(EMPTY_QUEUE);
  const answerRef = useRef("");
  const generationRef = useRef(0);
  const abortRef = useRef<AbortController | null>(null);
  const latest = useRef({ accessToken, answerLanguage, onSolved, programmingLanguage, modelChoice, mode, captureMode, displayId, question });
  latest.current = { accessToken, answerLanguage, onSolved, programmingLanguage, modelChoice, mode, captureMode, displayId, question };

  const commitQueue = useCallback((next: QueueState) => {
    queueRef.current = next;
    setQueue(next);
  }, []);
  const commitAnswer = useCallback((next: string) => {
    answerRef.current = next;
    setAnswer(next);
  }, []);

  useEffect(() => {
    writeStoredJson(
      CAPTURE_PREFERENCES_KEY,
      storedCapturePreferences({ programmingLanguage, modelChoice, mode, captureMode, displayId }),
    );
  }, [programmingLanguage, modelChoice, mode, captureMode, displayId]);

  // Displays: listed at once and on every focus while signed in, again for every new token.
  useEffect(() => {
    if (!accessToken || !isDesktopShell()) return undefined;
    let live = true;
    const refresh = () => {
      listScreenshotDisplays().then(
        (list) => {
          if (!live) return;
          setDisplays(list);
          setDisplayId((current) => chooseDisplay(list, current));
        },
        (failure: unknown) => {
          if (live) setError(errorText(failure));
        },
      );
    };
    refresh();
    const unlisten = hostWindow.onFocusChanged((focused) => {
      if (focused) refresh();
    });
    return () => {
      live = false;
      unlisten();
    };
  }, [accessToken]);

  // Signing out forgets everything but the preferences.
  useEffect(() => {
    if (accessToken) return;
    generationRef.current += 1;
    abortRef.current?.abort();
    abortRef.current = null;
    commitQueue(EMPTY_QUEUE);
    commitAnswer("");
    setSessionId("");
    setQuestion("");
    setError("");
  }, [accessToken, commitAnswer, commitQueue]);

  useEffect(
    () => () => {
      generationRef.current += 1;
      abortRef.current?.abort();
    },
    [],
  );

  const enqueue = useCallback(
    (data: string) => commitQueue(addToQueue(queueRef.current.images, newImage(data))),
    [commitQueue],
  );

  const takeBusy = (text: string) => {
    busyRef.current = true;
    setBusy(text);
  };
  const dropBusy = () => {
    busyRef.current = false;
    setBusy("");
  };
  // Shown, and handed to the caller as the action's outcome.
  const showFailure = (text: string): ActionOutcome => {
    setError(text);
    return failed(text);
  };

  const capture = useCallback(
    async (options?: CaptureOptions): Promise<ActionOutcome> => {
      if (busyRef.current) return SKIPPED;
      const { displayId: display, captureMode: modeNow } = latest.current;
      if (display === undefined) return showFailure(localize("没有可用显示屏，请重新打开应用。"));
      takeBusy(localize("正在截图…"));
      setError("");
      const generation = generationRef.current;
      const current = () => generation === generationRef.current;
      let outcome: ActionOutcome = CANCELLED;
      try {
        await hostWindow.hide();
        await wait(CAPTURE_HIDE_DELAY_MS);
        const data = await captureScreenshot(display, !options?.fullScreen && modeNow === "region");
        if (data !== null && current()) {
          enqueue(data);
          outcome = DONE;
        }
      } catch (failure) {
        if (current()) outcome = showFailure(errorText(failure));
      } finally {
        try {
          await hostWindow.show();
          await hostWindow.setFocus();
        } catch (failure) {
          outcome = showFailure(errorText(failure));
        }
        dropBusy();
      }
      return outcome;
    },
    [enqueue],
  );

  const importImage = useCallback(
    async (file: File) => {
      if (busyRef.current) return;
      if (!isImportableFile(file)) {
        setError(localize("请选择不超过 20 MB 的 PNG 或 JPEG。"));
        return;
      }
      takeBusy(localize("正在导入…"));
      setError("");
      const generation = generationRef.current;
      try {
        const data = await importImageFile(file);
        if (generation === generationRef.current) enqueue(data);
      } catch (failure) {
        if (generation === generationRef.current) setError(String(failure));
      } finally {
        dropBusy();
      }
    },
    [enqueue],
  );

  const crop = useCallback(
    (dataUrl: string) => {
      if (busyRef.current) return;
      const { images, selected } = queueRef.current;
      const next = replaceInQueue(images, selected, dataUrl);
      if (next) commitQueue({ images: next, selected });
    },
    [commitQueue],
  );

  const remove = useCallback(
    (index?: number) => {
      if (busyRef.current) return;
      const { images, selected } = queueRef.current;
      const next = removeFromQueue(images, selected, index ?? selected);
      if (next) commitQueue(next);
    },
    [commitQueue],
  );

  const setSelected = useCallback(
    (index: number) => {
      const { images } = queueRef.current;
      if (Number.isInteger(index) && index >= 0 && index < images.length) commitQueue({ images, selected: index });
    },
    [commitQueue],
  );

  const clear = useCallback(() => {
    if (busyRef.current) return;
    commitQueue(EMPTY_QUEUE);
    commitAnswer("");
    setSessionId("");
    setError("");
  }, [commitAnswer, commitQueue]);

  const solve = useCallback(
    async (intent: SolveIntent = "solve"): Promise<ActionOutcome> => {
      const { images } = queueRef.current;
      if (busyRef.current || images.length === 0) return SKIPPED;
      const now = latest.current;
      const body = solveRequestBody(
        buildSolveRequest({
          images,
          question: now.question,
          programmingLanguage: now.programmingLanguage,
          mode: now.mode,
          language: now.answerLanguage,
          intent,
          modelChoice: now.modelChoice,
          answer: answerRef.current,
        }),
      );
      if (body === null) return showFailure(localize("这组图片总大小超过 6 MB，请裁剪或删除部分图片后重试。"));
      takeBusy(intent === "debug" ? localize("正在调试并保存记录…") : localize("正在解题并保存记录…"));
      setError("");
      commitAnswer("");
      setSessionId("");
      const controller = new AbortController();
      abortRef.current = controller;
      let timedOut = false;
      const deadline = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, SOLVE_DEADLINE_MS);
      try {
        const reply = await postScreenshotSolve(now.accessToken, body, controller.signal);
        if (controller.signal.aborted) return timedOut ? showFailure(localize("截图解题超时，请重试。")) : CANCELLED;
        commitAnswer(reply.answer);
        setSessionId(reply.sessionId);
        latest.current.onSolved?.();
        return DONE;
      } catch (failure) {
        if (timedOut) return showFailure(localize("截图解题超时，请重试。"));
        return controller.signal.aborted ? CANCELLED : showFailure(errorText(failure));
      } finally {
        clearTimeout(deadline);
        if (abortRef.current === controller) abortRef.current = null;
        dropBusy();
      }
    },
    [commitAnswer],
  );

  const dismissError = useCallback(() => setError(""), []);

  return useMemo(
    () => ({
      displays,
      displayId,
      setDisplayId,
      programmingLanguage,
      setProgrammingLanguage,
      mode,
      setMode,
      captureMode,
      setCaptureMode,
      modelChoice,
      setModelChoice,
      question,
      setQuestion,
      images: queue.images,
      selected: queue.selected,
      setSelected,
      answer,
      sessionId,
      busy,
      error,
      capture,
      importImage,
      crop,
      remove,
      clear,
      solve,
      dismissError,
    }),
    [
      displays, displayId, programmingLanguage, mode, captureMode, modelChoice, question, queue, setSelected,
      answer, sessionId, busy, error, capture, importImage, crop, remove, clear, solve, dismissError,
    ],
  );
}
