// The live interview: the device and service check, the audio permission requests, the start
// of a recording (credentials, native capture, relay, interview record), the transcript with
// its echoes hidden, the upload of every final segment, automatic answers, the stop with the
// duration report, and sign-out. Talks to the host and the service only through the capture
// bridge, the interview API and the relay client.
//
// Every call of a recording reads the current access token, so a renewal in a long interview
// never fails an upload, an answer, a reconnection or the finish; only a token that becomes
// empty (sign-out) ends the recording.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import { useInterviewHistory, type InterviewHistory } from "../review/useInterviewHistory";
import { CANCELLED, DONE, failed, type ActionOutcome } from "./actionOutcome";
import { describeError, upsertSegment, withStep } from "./answerContext";
import { EchoCache, removeMicrophoneEchoes } from "./echo";
import { NO_ERRORS, setErrorSlot, shownError, type ErrorSlot, type ErrorSlots } from "./errorSlots";
import {
  FINISH_TIMEOUT_MS,
  MAX_DURATION_SECONDS,
  TOKEN_TIMEOUT_MS,
  UPLOAD_TIMEOUT_MS,
  checkOnlineServices,
  createInterview,
  finishInterview,
  requestTranscriptionToken,
  uploadTranscriptSegment,
} from "./interviewApi";
import {
  fetchDevicePreflight,
  requestNativeAudioPermission,
  startNativeCapture,
  stopNativeCapture,
  type AudioPermission,
  type PreflightReport,
} from "./nativeCapture";
import {
  applyOnlineCheck,
  applyOnlineFailure,
  describeConnection,
  mergeDeviceReport,
  permissionFailureText,
} from "./preflight";
import type { ConnectionState, InterviewId, TranscriptionToken, TranscriptSegment } from "./records";
import type { TranscriptSource } from "./relayProtocol";
import { DualChannelTranscriber } from "./transcriber";
import { useLiveAnswer, type LiveAnswer, type LiveAnswerLimits } from "./useLiveAnswer";

export const UPLOAD_ATTEMPTS = 4;
export const UPLOAD_RETRY_BASE_MS = 500;
/**
 * How long a stop that must end soon (quit, sign-out) waits for the relay's closing results,
 * the device stop and the uploads before it sends the finish anyway.
 */
export const SAVE_WAIT_LIMIT_MS = 10_000;

/** Limits a test may shorten; every one has the product's value by default. */
export interface LiveInterviewLimits extends LiveAnswerLimits {
  tokenTimeoutMs?: number;
  uploadTimeoutMs?: number;
  uploadRetryBaseMs?: number;
  finishTimeoutMs?: number;
  relayConnectTimeoutMs?: number;
  closingResultsMs?: number;
  closingResultsCapMs?: number;
  relayPingIntervalMs?: number;
  relayPongTimeoutMs?: number;
}

export interface LiveInterviewOptions {
  accessToken: string;
  preferences: AnswerPreferences;
  onCreditsChanged?: () => void;
  limits?: LiveInterviewLimits;
}

export interface StopCaptureOptions {
  /**
   * Wait at most this long (ms) for the closing results, the device stop and the uploads of
   * this stop and of every earlier one still saving, then send each finish.
   */
  saveWithinMs?: number;
}

export interface LiveInterview {
  resetView: () => void;
  preflight: PreflightReport | null;
  isChecking: boolean;
  requestingPermission: AudioPermission | null;
  isCapturing: boolean;
  /** A stopped recording's interview is being saved: its last uploads and its finish. */
  isSaving: boolean;
  /**
   * Whether a recording runs or is being started at this moment: true from a start's first
   * step, false from a stop's, before either has rendered.
   */
  isRecordingNow: () => boolean;
  segments: TranscriptSegment[];
  answer: string;
  isAnswering: boolean;
  answerLatencyMs: number | null;
  asrLatencyMs: Partial<Record<TranscriptSource, number>>;
  error: string;
  historyPage: number;
  historyPages: number;
  historyTotal: number;
  historySearch: string;
  setHistoryPage: InterviewHistory["setHistoryPage"];
  searchHistory: InterviewHistory["searchHistory"];
  savedSessions: InterviewHistory["savedSessions"];
  selectedSession: InterviewHistory["selectedSession"];
  isLoadingSession: boolean;
  connection: ConnectionState;
  connectionLabel: string;
  runPreflight: () => Promise<void>;
  requestAudioPermission: (permission: AudioPermission) => Promise<void>;
  /**
   * Resolves once the recording runs with its interview record (done), with the text shown
   * for a failed start, or as cut short when a stop, a sign-out or the page's end came first.
   * A start while one is under way takes that start's outcome. Never rejects.
   */
  startCapture: () => Promise<ActionOutcome>;
  stopCapture: (options?: StopCaptureOptions) => Promise<void>;
  answerCurrentQuestion: LiveAnswer["answerCurrentQuestion"];
  selectSavedSession: InterviewHistory["selectSavedSession"];
}

// What one recording owns: its interview, its uploads, and whether it may still upload.
interface Recording {
  interviewId: InterviewId | "";
  /**
   * Finals recognised before the interview existed, uploaded once it does: kept apart from
   * the shown transcript, which a reset of the view empties.
   */
  awaiting: TranscriptSegment[];
  uploaded: Set<string>;
  inFlight: Map<string, Promise<void>>;
  /** Set on sign-out and unmount: nothing of this recording is sent any more. */
  cancelled: boolean;
  /** Aborted once the recording's device stop has answered: its capture channel goes. */
  device: AbortController;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function useLiveInterview(options: LiveInterviewOptions): LiveInterview {
  const { accessToken } = options;
  useUiLanguage(); // the connection label follows the interface language

  const [preflight, setPreflight] = useState<PreflightReport | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [requestingPermission, setRequestingPermission] = useState<AudioPermission | null>(null);
  const [isCapturing, setIsCapturing] = useState(false);
  const [isSaving, setIsSaving] = useState(false);
  const [segments, setSegments] = useState<TranscriptSegment[]>([]);
  const [asrLatencyMs, setAsrLatencyMs] = useState<Partial<Record<TranscriptSource, number>>>({});
  const [errors, setErrors] = useState<ErrorSlots>(NO_ERRORS);
  const [connection, setConnection] = useState<ConnectionState>("idle");

  const latest = useRef(options);
  latest.current = options;
  const tokenRef = useRef(accessToken);
  tokenRef.current = accessToken;

  const transcriberRef = useRef<DualChannelTranscriber | null>(null);
  const cachedTokenRef = useRef<TranscriptionToken | null>(null);
  const interviewIdRef = useRef<InterviewId | "">("");
  const startTimeRef = useRef(0);
  const displayedRef = useRef<readonly TranscriptSegment[]>([]);
  const fullRef = useRef<readonly TranscriptSegment[]>([]);
  const recordingRef = useRef<Recording | null>(null);
  const generation = useRef(0);
  const startingRef = useRef(false);
  const startRun = useRef<Promise<ActionOutcome> | null>(null);
  // The newest stop: a later one (a quit during a stop, say) ends only after it.
  const stopRun = useRef<Promise<void>>(Promise.resolve());
  // The device's stops, one after the other, each sending its "audio.done" before it asks the
  // host to stop the device; a start asks for the device only once they have all asked, so no
  // earlier stop can end it. Settles when the newest stop has asked.
  const deviceLane = useRef<Promise<void>>(Promise.resolve());
  // Stops waiting to save; a bounded stop ends all their waits when its limit passes.
  const saveWaits = useRef(new Set<() => void>());
  const savingCount = useRef(0);
  const requestingRef = useRef<AudioPermission | null>(null);
  // Raised on sign-out: checks and permission answers of the old session are dropped.
  const sessionRef = useRef(0);
  const echoCache = useRef(new EchoCache());

  const setSlot = useCallback((slot: ErrorSlot, text: string) => setErrors((slots) => setErrorSlot(slots, slot, text)), []);
  const clearErrors = useCallback(() => setErrors(NO_ERRORS), []);

  const history = useInterviewHistory(accessToken);
  const answers = useLiveAnswer({
    accessToken,
    preferences: options.preferences,
    segmentsRef: displayedRef,
    interviewIdRef,
    setError: (text) => setSlot("answer", text),
    onCreditsChanged: options.onCreditsChanged,
    limits: options.limits,
  });
  const answersRef = useRef(answers);
  answersRef.current = answers;
  const historyRef = useRef(history);
  historyRef.current = history;

  const limit = <K extends keyof LiveInterviewLimits>(name: K, fallback: number): number =>
    latest.current.limits?.[name] ?? fallback;

  const showLists = useCallback((full: readonly TranscriptSegment[]) => {
    fullRef.current = full;
    const displayed = removeMicrophoneEchoes(full, echoCache.current);
    displayedRef.current = displayed;
    setSegments(displayed);
  }, []);

  const emptyLists = useCallback(() => {
    fullRef.current = [];
    displayedRef.current = [];
    setSegments([]);
  }, []);

  // Asks the host to stop the device once every earlier stop has asked and the recording's
  // "audio.done" is with the host; resolves with the host's answer. The host runs the stop on
  // its main thread before any later command, so a start asked for after it is safe from it.
  const stopDevice = useCallback((transcriber: DualChannelTranscriber | null, recording: Recording | null): Promise<void> => {
    const earlier = deviceLane.current;
    let asked!: () => void;
    deviceLane.current = new Promise<void>((resolve) => {
      asked = resolve;
    });
    return (async () => {
      await earlier;
      // The host's device stop holds its main thread until the device has stopped: the relay
      // hears "audio.done" first.
      if (transcriber) await transcriber.audioDoneSent();
      const answered = stopNativeCapture().catch(() => {});
      asked();
      await answered;
      recording?.device.abort();
    })();
  }, []);

  const upload = useCallback(
    (recording: Recording, segment: TranscriptSegment) => {
      const { id } = segment;
      const interviewId = recording.interviewId;
      if (recording.cancelled || interviewId === "" || recording.uploaded.has(id) || recording.inFlight.has(id)) return;
      const run = (async () => {
        let failure: unknown;
        for (let attempt = 0; attempt < UPLOAD_ATTEMPTS; attempt += 1) {
          if (recording.cancelled) return;
          try {
            await uploadTranscriptSegment(tokenRef.current, interviewId, segment, limit("uploadTimeoutMs", UPLOAD_TIMEOUT_MS));
            recording.uploaded.add(id);
            return;
          } catch (reason) {
            failure = reason;
          }
          if (attempt < UPLOAD_ATTEMPTS - 1) await sleep(limit("uploadRetryBaseMs", UPLOAD_RETRY_BASE_MS) * 2 ** attempt);
        }
        if (!recording.cancelled && recordingRef.current === recording) {
          setSlot("upload", failure instanceof Error ? failure.message : localize("转写记录暂时无法保存"));
        }
      })().finally(() => {
        recording.inFlight.delete(id);
      });
      recording.inFlight.set(id, run);
    },
    [setSlot],
  );

  const runPreflight = useCallback(async () => {
    const session = sessionRef.current;
    const stale = () => session !== sessionRef.current;
    setIsChecking(true);
    clearErrors();
    try {
      let report: PreflightReport;
      try {
        report = await fetchDevicePreflight();
      } catch (failure) {
        if (!stale()) setSlot("start", failure instanceof Error ? failure.message : localize("检查失败"));
        return;
      }
      try {
        const check = await checkOnlineServices(tokenRef.current, latest.current.preferences.language);
        if (stale()) return;
        latest.current.onCreditsChanged?.();
        cachedTokenRef.current = check.realtimeAccess;
        setPreflight(applyOnlineCheck(report, check.latencyMs, check.remainingCredits));
      } catch (failure) {
        if (!stale()) setPreflight(applyOnlineFailure(report, failure));
      }
    } finally {
      setIsChecking(false);
    }
  }, [clearErrors, setSlot]);

  const requestAudioPermission = useCallback(
    async (permission: AudioPermission) => {
      if (requestingRef.current) return;
      const session = sessionRef.current;
      requestingRef.current = permission;
      setRequestingPermission(permission);
      clearErrors();
      let failureText = "";
      let report: PreflightReport | null = null;
      try {
        report = await requestNativeAudioPermission(permission);
      } catch (failure) {
        failureText = permissionFailureText(failure);
        report = await fetchDevicePreflight().catch(() => null);
      }
      if (session === sessionRef.current) {
        if (report) {
          const merged = report;
          setPreflight((previous) => mergeDeviceReport(previous, merged));
        }
        if (failureText) setSlot("start", failureText);
      }
      requestingRef.current = null;
      setRequestingPermission(null);
    },
    [clearErrors, setSlot],
  );

  const startCapture = useCallback((): Promise<ActionOutcome> => {
    const token = tokenRef.current;
    if (!token) {
      const text = localize("登录状态已过期，请重新连接账号。");
      setSlot("start", text);
      return Promise.resolve(failed(text));
    }
    if (startingRef.current && startRun.current) return startRun.current;
    if (transcriberRef.current) return Promise.resolve(DONE);
    const run = (async (): Promise<ActionOutcome> => {
      const mine = ++generation.current;
      const isCurrent = () => generation.current === mine;
      startingRef.current = true;
      clearErrors();
      setConnection("connecting");
      setIsCapturing(true);
      emptyLists();
      interviewIdRef.current = "";
      startTimeRef.current = 0;
      setAsrLatencyMs({});
      answersRef.current.resetForCapture();
      const recording: Recording = {
        interviewId: "",
        awaiting: [],
        uploaded: new Set(),
        inFlight: new Map(),
        cancelled: false,
        device: new AbortController(),
      };
      recordingRef.current = recording;
      // A recording keeps the preferences and callbacks of its start.
      const { preferences, onCreditsChanged } = latest.current;
      const tokenTimeout = limit("tokenTimeoutMs", TOKEN_TIMEOUT_MS);
      let transcriber: DualChannelTranscriber | null = null;

      try {
        const cached = cachedTokenRef.current;
        cachedTokenRef.current = null;
        const session =
          cached ??
          (await withStep(localize("获取转写凭证失败"), requestTranscriptionToken(token, preferences.language, tokenTimeout)));
        if (!isCurrent()) return CANCELLED;

        transcriber = new DualChannelTranscriber(
          session,
          {
            onSegment: (segment) => {
              // A stopped recording still takes the relay's closing results until its
              // connection ends: their finals are uploaded even when a newer start has replaced
              // the transcript on screen (a sign-out cancels the recording's uploads).
              const shown = recordingRef.current === recording;
              if (shown) showLists(upsertSegment(fullRef.current, segment));
              if (!segment.committed) return;
              if (recording.interviewId === "") recording.awaiting.push(segment);
              upload(recording, segment);
              if (shown && segment.source === "system" && isCurrent()) answersRef.current.scheduleAnswer();
            },
            onError: (text) => {
              if (isCurrent()) setSlot("relay", text);
            },
            onCaptureFailure: (text) => {
              if (isCurrent()) setSlot("capture", text);
            },
            onConnection: (state) => {
              if (isCurrent()) setConnection(state);
            },
            onLatency: (source, ms) => {
              if (isCurrent()) setAsrLatencyMs((shown) => ({ ...shown, [source]: ms }));
            },
          },
          () => requestTranscriptionToken(tokenRef.current, preferences.language, tokenTimeout),
          preferences.hotwords,
          preferences.recognitionLanguage || "auto",
          {
            connectTimeoutMs: latest.current.limits?.relayConnectTimeoutMs,
            closingResultsMs: latest.current.limits?.closingResultsMs,
            closingResultsCapMs: latest.current.limits?.closingResultsCapMs,
            pingIntervalMs: latest.current.limits?.relayPingIntervalMs,
            pongTimeoutMs: latest.current.limits?.relayPongTimeoutMs,
          },
        );
        transcriberRef.current = transcriber;

        await deviceLane.current;
        if (!isCurrent()) {
          void transcriber.stop();
          return CANCELLED;
        }
        await withStep(
          localize("启动本机音频失败"),
          startNativeCapture(session.sessionId, transcriber.acceptAudioEvent, recording.device.signal),
        );
        if (!isCurrent()) {
          void transcriber.stop();
          return CANCELLED;
        }
        await withStep(localize("连接实时转写失败"), transcriber.connect());
        if (!isCurrent()) {
          void transcriber.stop();
          return CANCELLED;
        }
        startTimeRef.current = Date.now();
        setConnection("online");
        onCreditsChanged?.();

        const created = await withStep(localize("创建面试会话失败"), createInterview(tokenRef.current, preferences));
        if (!isCurrent()) return CANCELLED; // the interview gets no transcript and no finish
        interviewIdRef.current = created.id;
        recording.interviewId = created.id;
        for (const segment of recording.awaiting.splice(0)) upload(recording, segment);
        if (displayedRef.current.some((segment) => segment.source === "system" && segment.committed)) {
          answersRef.current.scheduleAnswer();
        }
        return DONE;
      } catch (failure) {
        if (transcriber) void transcriber.stop();
        if (!isCurrent()) return CANCELLED;
        transcriberRef.current = null;
        await stopDevice(transcriber, recording);
        if (!isCurrent()) return CANCELLED;
        interviewIdRef.current = "";
        setConnection("idle");
        setIsCapturing(false);
        const text = failure instanceof Error ? describeError(failure) : localize("无法启动采集");
        setSlot("start", text);
        return failed(text);
      } finally {
        if (isCurrent()) startingRef.current = false;
      }
    })();
    startRun.current = run;
    return run;
  }, [clearErrors, emptyLists, setSlot, showLists, stopDevice, upload]);

  const isRecordingNow = useCallback(() => startingRef.current || transcriberRef.current !== null, []);

  const stopRecording = useCallback(async () => {
    const mine = ++generation.current;
    startingRef.current = false;
    const recording = recordingRef.current;
    const interviewId = interviewIdRef.current;
    const startedAt = startTimeRef.current;
    const now = Date.now();
    startTimeRef.current = 0;
    const transcriber = transcriberRef.current;
    transcriberRef.current = null;
    const ended = transcriber ? transcriber.stop() : Promise.resolve();
    setIsCapturing(false);
    setConnection("idle");
    answersRef.current.stopForCapture();
    const finishes = interviewId !== "" && startedAt > 0 && !recording?.cancelled;
    if (finishes) {
      savingCount.current += 1;
      setIsSaving(true);
    }
    let cut!: () => void;
    const cutShort = new Promise<void>((resolve) => {
      cut = resolve;
    });
    saveWaits.current.add(cut);
    try {
      const device = stopDevice(transcriber, recording);
      // The relay's closing results are uploaded before the interview is finished, and every
      // upload of the recording settles first, each within its own limits, so the service
      // has the whole transcript when the interview ends; a quit or a sign-out cuts the wait
      // short and finishes with what has arrived.
      const settled = (async () => {
        await device;
        await ended;
        while (recording && recording.inFlight.size > 0) await Promise.allSettled(Array.from(recording.inFlight.values()));
      })();
      await Promise.race([settled, cutShort]);

      if (finishes && tokenRef.current && !recording?.cancelled) {
        const seconds = Math.min(MAX_DURATION_SECONDS, Math.max(0, Math.round((now - startedAt) / 1000)));
        try {
          await finishInterview(tokenRef.current, interviewId, seconds, limit("finishTimeoutMs", FINISH_TIMEOUT_MS));
        } catch {
          if (generation.current === mine) setSlot("finish", localize("录音已停止，但结束状态未同步。请重新打开记录检查。"));
        }
      }
    } finally {
      saveWaits.current.delete(cut);
      if (finishes) {
        savingCount.current -= 1;
        if (savingCount.current === 0) setIsSaving(false);
      }
    }
    historyRef.current.refreshHistory();
  }, [setSlot, stopDevice]);

  const stopCapture = useCallback(
    (options: StopCaptureOptions = {}): Promise<void> => {
      const earlier = stopRun.current;
      const { saveWithinMs } = options;
      const timer =
        saveWithinMs === undefined
          ? undefined
          : setTimeout(() => {
              for (const cut of Array.from(saveWaits.current)) cut();
            }, saveWithinMs);
      const run = stopRecording()
        .then(() => earlier)
        .finally(() => clearTimeout(timer));
      stopRun.current = run;
      return run;
    },
    [stopRecording],
  );

  const resetView = useCallback(() => {
    answersRef.current.resetForCapture();
    emptyLists();
    clearErrors();
  }, [clearErrors, emptyLists]);

  // Sign-out during a recording, and a hook created without a token.
  useEffect(() => {
    if (accessToken) return;
    generation.current += 1;
    sessionRef.current += 1;
    startingRef.current = false;
    cachedTokenRef.current = null;
    interviewIdRef.current = "";
    startTimeRef.current = 0;
    const recording = recordingRef.current;
    if (recording) recording.cancelled = true;
    recordingRef.current = null;
    const transcriber = transcriberRef.current;
    transcriberRef.current = null;
    if (transcriber) void transcriber.stop();
    void stopDevice(transcriber, recording);
    answersRef.current.resetForCapture();
    emptyLists();
    setPreflight(null);
    setAsrLatencyMs({});
    setIsCapturing(false);
    setConnection("idle");
    clearErrors();
  }, [accessToken, clearErrors, emptyLists, stopDevice]);

  // When the hook goes away during a recording (or its start), the recording ends with it.
  useEffect(
    () => () => {
      const running = transcriberRef.current !== null || startingRef.current;
      generation.current += 1;
      startingRef.current = false;
      const recording = recordingRef.current;
      if (recording) recording.cancelled = true;
      const transcriber = transcriberRef.current;
      transcriberRef.current = null;
      if (transcriber) void transcriber.stop();
      if (running) void stopDevice(transcriber, recording);
    },
    [stopDevice],
  );

  return {
    resetView,
    preflight,
    isChecking,
    requestingPermission,
    isCapturing,
    isSaving,
    isRecordingNow,
    segments,
    answer: answers.answer,
    isAnswering: answers.isAnswering,
    answerLatencyMs: answers.answerLatencyMs,
    asrLatencyMs,
    error: shownError(errors) || history.error,
    historyPage: history.historyPage,
    historyPages: history.historyPages,
    historyTotal: history.historyTotal,
    historySearch: history.historySearch,
    setHistoryPage: history.setHistoryPage,
    searchHistory: history.searchHistory,
    savedSessions: history.savedSessions,
    selectedSession: history.selectedSession,
    isLoadingSession: history.isLoadingSession,
    connection,
    connectionLabel: describeConnection(connection),
    runPreflight,
    requestAudioPermission,
    startCapture,
    stopCapture,
    answerCurrentQuestion: answers.answerCurrentQuestion,
    selectSavedSession: history.selectSavedSession,
  };
}
