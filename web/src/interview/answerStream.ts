// The reader of a streamed answer: NDJSON lines {"type":"text","text":...} ending with a
// {"type":"done"} line. Malformed or unfinished streams fail with one of two codes that the
// caller rewords.
export const MAX_ANSWER_LINE = 100_000;
export const ANSWER_STREAM_INVALID = "answer_stream_invalid";
export const ANSWER_STREAM_INCOMPLETE = "answer_stream_incomplete";

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

/**
 * Hands each piece of answer text to `onText` in order; resolves at the "done" line.
 * `onChunk` hears of every chunk of the body as it arrives (the caller's idle limits).
 */
export async function readAnswerStream(
  body: ReadableStream<Uint8Array>,
  onText: (text: string) => void,
  signal?: AbortSignal,
  onChunk?: () => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  const cancel = () => {
    reader.cancel().catch(() => {});
  };
  signal?.addEventListener("abort", cancel, { once: true });
  try {
    for (;;) {
      if (signal?.aborted) throw abortReason(signal);
      const chunk = await reader.read();
      if (signal?.aborted) throw abortReason(signal);
      if (!chunk.done) onChunk?.();
      buffer += chunk.done ? decoder.decode() : decoder.decode(chunk.value, { stream: true });
      let end = buffer.indexOf("\n");
      while (end >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        end = buffer.indexOf("\n");
        if (!line.trim()) continue;
        if (line.length > MAX_ANSWER_LINE) throw new Error(ANSWER_STREAM_INVALID);
        const record = JSON.parse(line) as unknown;
        const fields = record !== null && typeof record === "object" ? (record as { type?: unknown; text?: unknown }) : {};
        if (fields.type === "done") return;
        if (fields.type !== "text" || typeof fields.text !== "string") throw new Error(ANSWER_STREAM_INCOMPLETE);
        if (fields.text) onText(fields.text);
      }
      if (buffer.length > MAX_ANSWER_LINE) throw new Error(ANSWER_STREAM_INVALID);
      if (chunk.done) throw new Error(ANSWER_STREAM_INCOMPLETE);
    }
  } finally {
    signal?.removeEventListener("abort", cancel);
    cancel();
    try {
      reader.releaseLock();
    } catch {
      // A reader with a read still pending cannot be released; the cancel has ended it.
    }
  }
}
