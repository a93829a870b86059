// Reading picked files one after the other: each file's bytes are loaded and its text
// extracted within READ_TIMEOUT_MS, a failure becomes the file's error line and the next
// file follows. Stopping the run ends the file being read and leaves the rest unread.
import { extractDocumentText } from "./extractText";
import { IMPORTER_TEXTS, draftFromFile, fileErrorLine, pairText, type ImportEntry, type KnowledgeFields } from "./importRules";

export interface ReadOutcome {
  drafts: KnowledgeFields[];
  errors: string[];
  /** The run was stopped before every file was read. */
  stopped: boolean;
}

export interface ReadOptions {
  locale: string;
  timeoutMs: number;
  signal: AbortSignal;
  /** Called before each file with its index. */
  onFile?: (index: number, entry: ImportEntry) => void;
}

/** The text of one entry, or a failure; ends with the time limit or the run's stop. */
export async function readEntryText(entry: ImportEntry, timeoutMs: number, run: AbortSignal, timedOut: string): Promise<string> {
  const attempt = new AbortController();
  const stop = () => attempt.abort(run.reason);
  run.addEventListener("abort", stop, { once: true });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ended = new Promise<never>((_resolve, reject) => {
    attempt.signal.addEventListener("abort", () => reject(attempt.signal.reason), { once: true });
    timer = setTimeout(() => attempt.abort(new Error(timedOut)), timeoutMs);
  });
  // A reader that does not stop when asked still loses the race; its late outcome is dropped.
  const reading = (async () => extractDocumentText(await entry.load(), attempt.signal))();
  reading.catch(() => {});
  ended.catch(() => {});
  try {
    return await Promise.race([reading, ended]);
  } finally {
    clearTimeout(timer);
    run.removeEventListener("abort", stop);
    if (!attempt.signal.aborted) attempt.abort(new DOMException("Finished", "AbortError"));
  }
}

export async function readImportEntries(entries: readonly ImportEntry[], options: ReadOptions): Promise<ReadOutcome> {
  const { locale, timeoutMs, signal, onFile } = options;
  const timedOut = pairText(locale, IMPORTER_TEXTS.timedOut);
  const outcome: ReadOutcome = { drafts: [], errors: [], stopped: false };
  for (const [index, entry] of entries.entries()) {
    if (signal.aborted) break;
    onFile?.(index, entry);
    try {
      outcome.drafts.push(draftFromFile(entry.name, await readEntryText(entry, timeoutMs, signal, timedOut)));
    } catch (failure) {
      if (signal.aborted) break;
      outcome.errors.push(fileErrorLine(entry.name, failure, locale));
    }
  }
  outcome.stopped = signal.aborted;
  return outcome;
}
