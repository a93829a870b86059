// Answer requests of a live interview: manual ones when the user asks, automatic ones 800 ms
// after the interviewer's latest final segment; one running and one waiting, duplicate
// automatic requests skipped, cancellation, and the first-token latency. Every request reads
// the current access token, so a renewal during a long interview never fails an answer.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { localize } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import {
  ANSWER_DEBOUNCE_MS,
  answerKey,
  buildAnswerContext,
  effectivePreferences,
  type AnswerIntent,
  type AnswerTrigger,
} from "./answerContext";
import { requestAnswer } from "./interviewApi";
import type { InterviewId, TranscriptSegment } from "./records";

export const CREDITS_REFRESH_DELAY_MS = 500;

export interface LiveAnswerLimits {
  /** Limit to the first byte of an answer and between its chunks. */
  answerFirstByteMs?: number;
  answerIdleMs?: number;
}

export interface LiveAnswerOptions {
  accessToken: string;
  preferences: AnswerPreferences;
  segmentsRef: MutableRefObject<readonly TranscriptSegment[]>;
  /** The current interview id; empty until the interview exists. */
  interviewIdRef: MutableRefObject<InterviewId | "">;
  /** The answer's error slot; an empty text clears it. */
  setError: (text: string) => void;
  onCreditsChanged?: () => void;
  limits?: LiveAnswerLimits;
}

export interface LiveAnswer {
  isAnswering: boolean;
  answer: string;
  answerLatencyMs: number | null;
  answerCurrentQuestion: (intent?: AnswerIntent, trigger?: AnswerTrigger) => void;
  scheduleAnswer: () => void;
  resetForCapture: () => void;
  stopForCapture: () => void;
}

export function useLiveAnswer(options: LiveAnswerOptions): LiveAnswer {
  const [answer, setAnswer] = useState("");
  const [isAnswering, setIsAnswering] = useState(false);
  const [answerLatencyMs, setAnswerLatencyMs] = useState<number | null>(null);

  // The latest props, read when a request starts.
  const latest = useRef(options);
  latest.current = options;

  const debounceTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const abortController = useRef<AbortController | null>(null);
  const busy = useRef(false);
  const queued = useRef<{ intent: AnswerIntent; trigger: AnswerTrigger } | null>(null);
  const lastKey = useRef("");
  const generation = useRef(0);
  const creditTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const cancelDebounce = () => {
    if (debounceTimer.current !== null) clearTimeout(debounceTimer.current);
    debounceTimer.current = null;
  };

  const runLater = useCallback((intent: AnswerIntent, trigger: AnswerTrigger) => {
    cancelDebounce();
    debounceTimer.current = setTimeout(() => {
      debounceTimer.current = null;
      answerRef.current(intent, trigger);
    }, ANSWER_DEBOUNCE_MS);
  }, []);

  const answerCurrentQuestion = useCallback(
    (intent: AnswerIntent = "general", trigger: AnswerTrigger = "manual") => {
      const { segmentsRef, interviewIdRef, setError } = latest.current;
      const { latestQuestion, context, candidateAnswer } = buildAnswerContext(segmentsRef.current, trigger);
      if (!latestQuestion) {
        setError(localize("还没有识别到语音。请对着麦克风提问，或播放面试官的声音后再点击回答。"));
        return;
      }
      const interviewId = interviewIdRef.current;
      if (interviewId === "") {
        setError(localize("面试会话尚未准备好，请稍后再试。"));
        return;
      }
      if (busy.current) {
        queued.current = { intent, trigger };
        return;
      }
      const preferences = effectivePreferences(latest.current.preferences, intent);
      const key = answerKey(latestQuestion.text, preferences);
      if (trigger === "automatic" && key === lastKey.current) return;

      lastKey.current = key;
      busy.current = true;
      setIsAnswering(true);
      queued.current = null;
      setError("");
      const mine = ++generation.current;
      const controller = new AbortController();
      abortController.current = controller;
      const started = performance.now();
      let received = false;

      const onText = (piece: string) => {
        if (generation.current !== mine) return;
        if (!received) {
          if (!piece.trim()) return;
          received = true;
          setAnswerLatencyMs(Math.round(performance.now() - started));
          setAnswer(piece);
          return;
        }
        setAnswer((shown) => shown + piece);
      };

      const { limits } = latest.current;
      requestAnswer({
        accessToken: latest.current.accessToken,
        interviewId,
        question: context,
        currentQuestion: latestQuestion.text,
        userAnswer: candidateAnswer,
        language: preferences.language,
        responseLength: preferences.responseLength,
        resumeContext: preferences.resumeContext,
        jobDescription: preferences.jobDescription,
        targetRole: preferences.targetRole,
        seniority: preferences.seniority,
        answerPreferences: {
          modelChoice: preferences.modelChoice,
          extraRequirements: preferences.extraRequirements,
          useKnowledge: preferences.useKnowledge,
          knowledgeLimit: preferences.knowledgeLimit,
        },
        signal: controller.signal,
        onText,
        firstByteMs: limits?.answerFirstByteMs,
        idleMs: limits?.answerIdleMs,
      })
        .then(
          () => {
            if (received) {
              // The answer has cost credits even if a reset has made it inert since.
              const timer = setTimeout(() => {
                creditTimers.current.delete(timer);
                latest.current.onCreditsChanged?.();
              }, CREDITS_REFRESH_DELAY_MS);
              creditTimers.current.add(timer);
            } else if (generation.current === mine) {
              latest.current.setError(localize("模型没有返回回答，请重试或在设置中切换回答模型。"));
            }
          },
          (failure: unknown) => {
            if (controller.signal.aborted || generation.current !== mine) return;
            latest.current.setError(failure instanceof Error ? failure.message : localize("回答生成失败"));
          },
        )
        .finally(() => {
          if (!received && generation.current === mine) lastKey.current = "";
          if (abortController.current === controller) abortController.current = null;
          if (generation.current !== mine) return;
          busy.current = false;
          setIsAnswering(false);
          const next = queued.current;
          if (next) {
            queued.current = null;
            runLater(next.intent, next.trigger);
          }
        });
    },
    [runLater],
  );

  // The debounce timer calls the newest version of the request function.
  const answerRef = useRef(answerCurrentQuestion);
  answerRef.current = answerCurrentQuestion;

  const scheduleAnswer = useCallback(() => runLater("general", "automatic"), [runLater]);

  const resetForCapture = useCallback(() => {
    generation.current += 1;
    abortController.current?.abort();
    abortController.current = null;
    cancelDebounce();
    busy.current = false;
    setIsAnswering(false);
    queued.current = null;
    lastKey.current = "";
    setAnswer("");
    setAnswerLatencyMs(null);
  }, []);

  const stopForCapture = useCallback(() => {
    cancelDebounce();
    queued.current = null;
    abortController.current?.abort();
  }, []);

  useEffect(
    () => () => {
      generation.current += 1;
      abortController.current?.abort();
      cancelDebounce();
      for (const timer of creditTimers.current) clearTimeout(timer);
      creditTimers.current.clear();
    },
    [],
  );

  return { isAnswering, answer, answerLatencyMs, answerCurrentQuestion, scheduleAnswer, resetForCapture, stopForCapture };
}
