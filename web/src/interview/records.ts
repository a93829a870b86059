// Records of a live interview that the relay client, the interview API, the answers and the
// history share.
import type { TranscriptSource } from "./relayProtocol";

/** The credentials of one relay connection, as the token endpoint answers them. */
export interface TranscriptionToken {
  protocol: string;
  transport: string;
  websocketUrl: string;
  sessionToken: string;
  sessionId: string;
}

/** One recognised utterance of one source; partial results share the id of their final one. */
export interface TranscriptSegment {
  id: string;
  source: TranscriptSource;
  text: string;
  committed: boolean;
  /** Unix milliseconds (the page's clock) of the utterance's first result. */
  startedAt: number;
}

/** The service's interview id, kept as it came (a string or a number). */
export type InterviewId = string | number;

/** A past interview as the page keeps it. */
export interface SavedInterview {
  id: InterviewId;
  title: string;
  /** Unix milliseconds. */
  createdAt: number;
  durationSeconds: number | null;
  transcriptCount: number | null;
  reviewStatus: "ready";
}

export interface AnswerTurn {
  id: string;
  question: string;
  userAnswer: string;
  assistantAnswer: string;
}

/** One interview in full: its record, its committed transcript and its answers. */
export interface InterviewDetailView extends SavedInterview {
  transcript: TranscriptSegment[];
  turns: AnswerTurn[];
}

export type ConnectionState = "idle" | "connecting" | "online" | "reconnecting";
