// The live interview: the device and service check, the audio permission requests, the start
// of a recording (credentials, native capture, relay, interview record), the transcript with
// its echoes hidden, automatic answers, the stop, and sign-out. The recording's saving (its
// interview record, the upload of every final, the finish) is its `InterviewSaver`'s. Talks to
// the host and the service only through the capture bridge, the interview API, the saver and
// the relay client.
//
// Every call of a recording reads the current access token, so a renewal in a long interview
// never fails an upload, an answer, a reconnection or the finish; only a token that becomes
// empty (sign-out) ends the recording. A reconnection that the service answers with 401 asks
// the sign-in to renew once.
import { useCallback, useEffect, useRef, useState } from "react";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import { useInterviewHistory, type InterviewHistory } from "../review/useInterviewHistory";
import { CANCELLED, DONE, failed, type ActionOutcome } from "./actionOutcome";
import { describeError, upsertSegment, withStep } from "./answerContext";
import { EchoCache, removeMicrophoneEchoes } from "./echo";
import { CaptureLane } from "./captureLane";
import { NO_ERRORS, setErrorSlot, shownError, type ErrorSlot, type ErrorSlots } from "./errorSlots";
import {
  MAX_DURATION_SECONDS,
  TOKEN_TIMEOUT_MS,
  checkOnlineServices,
  isUnauthorized,
  requestTranscriptionToken,
} from "./interviewApi";
import { InterviewSaver, type SavingLimits } from "./interviewSaver";
import {
  fetchDevicePreflight,
  requestNativeAudioPermission,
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
import { DualChannelTranscriber, RefreshRefused } from "./transcriber";
import { useLiveAnswer, type LiveAnswer, type LiveAnswerLimits } from "./useLiveAnswer";
import { within } from "./waits";

/**
 * How long a stop that must end soon (quit, sign-out) saves: it waits for the relay's closing
 * results, the device stop, the interview's creation and the uploads, and retries the finish,
 * so long; a finish is sent when it passes all the same (within its own limit).
 */
export const SAVE_WAIT_LIMIT_MS = 10_000;
/** The same bound for the user's own stop, which shows that it is saving meanwhile. */
export const STOP_SAVE_LIMIT_MS = 60_000;

/** Limits a test may shorten; every one has the product's value by default. */
export interface LiveInterviewLimits extends LiveAnswerLimits, SavingLimits {
  tokenTimeoutMs?: number;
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
  /**
   * Renews the sign-in and resolves with the new access token; asked when the service answers
   * a reconnection's token request with 401.
   */
  renewSession?: () => Promise<string>;
  limits?: LiveInterviewLimits;
}

export interface StopCaptureOptions {
  /**
   * Save for at most this long (ms), this stop and every earlier one still saving, then send
   * each finish; `STOP_SAVE_LIMIT_MS` by default.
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

// What one recording owns: its saving (cancelled on sign-out and unmount), and its capture
// channel.
interface Recording {
  saver: InterviewSaver;
  /** Aborted once the recording's device stop has answered: its capture channel goes. */
  device: AbortController;
}

/**
 * The relay credentials of a reconnection. A 401 means the service no longer knows the sign-in:
 * the renewal is asked once and the request made again with its token; a sign-in that stays
 * unknown ends the reconnecting with the expired text. Signed out, nothing is asked.
 */
async function reconnectionToken(
  accessToken: string,
  language: string,
  timeoutMs: number,
  renew: (() => Promise<string>) | undefined,
): Promise<TranscriptionToken> {
  let token = accessToken;
  for (let renewed = false; token; renewed = true) {
    try {
      return await requestTranscriptionToken(token, language, timeoutMs);
    } catch (failure) {
      if (!isUnauthorized(failure)) throw failure;
    }
    if (renewed || !renew) break;
    token = await renew().catch(() => "");
  }
  throw new RefreshRefused(localize("登录状态已过期，请重新连接账号。"));
}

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
  const lane = useRef(new CaptureLane());
  // Stops still saving; each one's bound ends its own saving and every earlier one's.
  const saveWaits = useRef(new Set<AbortController>());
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

  // Asks the host to stop the device once the recording's "audio.done" is with the host (the
  // host's device stop holds its main thread until the device has stopped, so the relay hears
  // the end first); resolves with the host's answer, and the capture channel goes.
  const stopDevice = useCallback(
    (transcriber: DualChannelTranscriber | null, recording: Recording | null): Promise<void> =>
      lane.current.stop(transcriber ? transcriber.audioDoneSent() : Promise.resolve()).then(() => recording?.device.abort()),
    [],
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
      // A recording keeps the preferences and callbacks of its start.
      const { preferences, onCreditsChanged } = latest.current;
      const saver = new InterviewSaver({
        accessToken: () => tokenRef.current,
        preferences,
        limits: latest.current.limits,
        onNotice: (text) => {
          if (recordingRef.current === recording) setSlot("upload", text);
        },
      });
      const recording: Recording = { saver, device: new AbortController() };
      recordingRef.current = recording;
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
              saver.addFinal(segment);
              // Until the interview exists the answer waits: its creation schedules one.
              if (shown && segment.source === "system" && isCurrent() && saver.interviewId !== "") {
                answersRef.current.scheduleAnswer();
              }
            },
            onError: (text) => {
              // The stop clears the text of the outage it ends, unless a new start has come.
              if (isCurrent() || (text === "" && recordingRef.current === recording)) setSlot("relay", text);
            },
            onCaptureFailure: (text) => {
              if (isCurrent()) setSlot("capture", text);
            },
            onConnection: (state) => {
              // Online again after an outage: finals that could not be stored meanwhile go now.
              if (state === "online") saver.retryPending();
              if (isCurrent()) setConnection(state);
            },
            onLatency: (source, ms) => {
              if (isCurrent()) setAsrLatencyMs((shown) => ({ ...shown, [source]: ms }));
            },
          },
          () => reconnectionToken(tokenRef.current, preferences.language, tokenTimeout, latest.current.renewSession),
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

        await lane.current.ready();
        if (!isCurrent()) {
          void transcriber.stop();
          return CANCELLED;
        }
        await withStep(
          localize("启动本机音频失败"),
          lane.current.start(session.sessionId, transcriber.acceptAudioEvent, recording.device.signal),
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

        // Retried while the recording runs; a stop goes on saving it.
        const interviewId = await withStep(localize("创建面试会话失败"), saver.create());
        if (interviewId !== null && recordingRef.current === recording) interviewIdRef.current = interviewId;
        if (!isCurrent() || interviewId === null) return CANCELLED;
        if (displayedRef.current.some((segment) => segment.source === "system" && segment.committed)) {
          answersRef.current.scheduleAnswer();
        }
        return DONE;
      } catch (failure) {
        if (transcriber) void transcriber.stop();
        if (!isCurrent()) return CANCELLED;
        saver.cancel();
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
  }, [clearErrors, emptyLists, setSlot, showLists, stopDevice]);

  const isRecordingNow = useCallback(() => startingRef.current || transcriberRef.current !== null, []);

  const stopRecording = useCallback(
    async (giveUp: AbortSignal) => {
      const mine = ++generation.current;
      startingRef.current = false;
      const recording = recordingRef.current;
      const startedAt = startTimeRef.current;
      const now = Date.now();
      startTimeRef.current = 0;
      const transcriber = transcriberRef.current;
      transcriberRef.current = null;
      const ended = transcriber ? transcriber.stop() : Promise.resolve();
      setIsCapturing(false);
      setConnection("idle");
      answersRef.current.stopForCapture();
      // The relay's closing results and the device stop come before the finish, so that the
      // service has the whole transcript when the interview ends.
      const closing = Promise.all([stopDevice(transcriber, recording), ended]);
      const saver = startedAt > 0 && recording?.saver.active ? recording.saver : null;
      if (!saver) {
        await within(closing, giveUp);
        historyRef.current.refreshHistory();
        return;
      }
      savingCount.current += 1;
      setIsSaving(true);
      try {
        const seconds = Math.min(MAX_DURATION_SECONDS, Math.max(0, Math.round((now - startedAt) / 1000)));
        const failure = await saver.save(seconds, closing, giveUp);
        if (failure && generation.current === mine) setSlot("finish", failure);
      } finally {
        savingCount.current -= 1;
        if (savingCount.current === 0) setIsSaving(false);
      }
      historyRef.current.refreshHistory();
    },
    [setSlot, stopDevice],
  );

  const stopCapture = useCallback(
    (options: StopCaptureOptions = {}): Promise<void> => {
      const earlier = stopRun.current;
      const giveUp = new AbortController();
      const ends = [...saveWaits.current, giveUp];
      saveWaits.current.add(giveUp);
      const timer = setTimeout(
        () => {
          for (const saving of ends) saving.abort();
        },
        options.saveWithinMs ?? STOP_SAVE_LIMIT_MS,
      );
      const run = stopRecording(giveUp.signal)
        .then(() => earlier)
        .finally(() => {
          clearTimeout(timer);
          saveWaits.current.delete(giveUp);
        });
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
    recording?.saver.cancel();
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
      recording?.saver.cancel();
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
