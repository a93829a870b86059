// For tests: a transcript segment in one line, final unless told otherwise.
import type { TranscriptSegment } from "../interview/records";

export const seg = (
  id: string,
  source: "microphone" | "system",
  text: string,
  startedAt: number,
  committed = true,
): TranscriptSegment => ({ id, source, text, committed, startedAt });
