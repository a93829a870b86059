// Answer requests of a live interview: manual ones when the user asks, automatic ones 800 ms
// after the interviewer's latest final segment; one running and one waiting, duplicate
// automatic requests skipped, cancellation, and the first-token latency of the answer on
// show (none while a new request waits for its first text). Every request reads the current
// access token, so a renewal during a long interview never fails an answer.
// A request's outcome is known when its stream has ended: done with text, failed with the
// text shown, or cut short; a request that waits in the queue takes the outcome of the run
// that serves it.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { localize } from "../i18n/uiLanguage";
import { CANCELLED, DONE, failed, type ActionOutcome } from "./actionOutcome";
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
  /** Resolves with the request's outcome once it has ended (never rejects). */
  answerCurrentQuestion: (intent?: AnswerIntent, trigger?: AnswerTrigger) => Promise<ActionOutcome>;
  scheduleAnswer: () => void;
  resetForCapture: () => void;
  stopForCapture: () => void;
}

type OutcomeWaiter = (outcome: ActionOutcome) => void;

const settleAll = (waiters: readonly OutcomeWaiter[], outcome: ActionOutcome) => {
  for (const waiter of waiters) waiter(outcome);
};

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
  // Callers waiting for the queued request, and for the run the debounce timer holds.
  const queued = useRef<{ intent: AnswerIntent; trigger: AnswerTrigger; waiters: OutcomeWaiter[] } | null>(null);
  const timedWaiters = useRef<OutcomeWaiter[]>([]);
  const lastKey = useRef("");
  const generation = useRef(0);
  const creditTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const cancelDebounce = () => {
    if (debounceTimer.current !== null) clearTimeout(debounceTimer.current);
    debounceTimer.current = null;
  };

  // A run that replaces the pending one serves its waiters too.
  const runLater = useCallback((intent: AnswerIntent, trigger: AnswerTrigger, waiters: readonly OutcomeWaiter[] = []) => {
    cancelDebounce();
    timedWaiters.current.push(...waiters);
    debounceTimer.current = setTimeout(() => {
      debounceTimer.current = null;
      const served = timedWaiters.current;
      timedWaiters.current = [];
      void answerRef.current(intent, trigger).then((outcome) => settleAll(served, outcome));
    }, ANSWER_DEBOUNCE_MS);
  }, []);

  /** Drops the pending and the queued run; their waiters learn that they were cut short. */
  const dropWaiting = () => {
    cancelDebounce();
    const waiters = [...timedWaiters.current, ...(queued.current?.waiters ?? [])];
    timedWaiters.current = [];
    queued.current = null;
    settleAll(waiters, CANCELLED);
  };

  const answerCurrentQuestion = useCallback(
    (intent: AnswerIntent = "general", trigger: AnswerTrigger = "manual"): Promise<ActionOutcome> => {
      const { segmentsRef, interviewIdRef, setError } = latest.current;
      const refuse = (text: string) => {
        setError(text);
        return Promise.resolve(failed(text));
      };
      const { latestQuestion, context, candidateAnswer } = buildAnswerContext(segmentsRef.current, trigger);
      if (!latestQuestion) return refuse(localize("还没有识别到语音。请对着麦克风提问，或播放面试官的声音后再点击回答。"));
      const interviewId = interviewIdRef.current;
      if (interviewId === "") return refuse(localize("面试会话尚未准备好，请稍后再试。"));
      if (busy.current) {
        return new Promise<ActionOutcome>((resolve) => {
          queued.current = { intent, trigger, waiters: [...(queued.current?.waiters ?? []), resolve] };
        });
      }
      const preferences = effectivePreferences(latest.current.preferences, intent);
      const key = answerKey(latestQuestion.text, preferences);
      // The same question with the same settings has its answer already.
      if (trigger === "automatic" && key === lastKey.current) return Promise.resolve(DONE);

      lastKey.current = key;
      busy.current = true;
      setIsAnswering(true);
      // The latency shown measures the answer shown: the previous answer stays until this
      // one's first text, but its latency would read as this request's.
      setAnswerLatencyMs(null);
      const carried = queued.current?.waiters ?? [];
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
      let outcome: ActionOutcome = CANCELLED;
      const run = requestAnswer({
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
              if (generation.current === mine) outcome = DONE;
            } else if (generation.current === mine) {
              const text = localize("模型没有返回回答，请重试或在设置中切换回答模型。");
              latest.current.setError(text);
              outcome = failed(text);
            }
          },
          (failure: unknown) => {
            if (controller.signal.aborted || generation.current !== mine) return;
            const text = failure instanceof Error ? failure.message : localize("回答生成失败");
            latest.current.setError(text);
            outcome = failed(text);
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
            runLater(next.intent, next.trigger, next.waiters);
          }
        });
      const settle = () => {
        settleAll(carried, outcome);
        return outcome;
      };
      return run.then(settle, settle);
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
    dropWaiting();
    busy.current = false;
    setIsAnswering(false);
    lastKey.current = "";
    setAnswer("");
    setAnswerLatencyMs(null);
  }, []);

  const stopForCapture = useCallback(() => {
    dropWaiting();
    abortController.current?.abort();
  }, []);

  useEffect(
    () => () => {
      generation.current += 1;
      abortController.current?.abort();
      dropWaiting();
      for (const timer of creditTimers.current) clearTimeout(timer);
      creditTimers.current.clear();
    },
    [],
  );

  return { isAnswering, answer, answerLatencyMs, answerCurrentQuestion, scheduleAnswer, resetForCapture, stopForCapture };
}
