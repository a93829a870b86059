// PDF text through pdf.js: its legacy build (the embedded engine is Chromium 102), loaded on
// first use as a chunk of its own, with its worker "/pdf.worker.min.mjs" that the page's
// build ships beside the page. Text is read page by page as a stream of item batches and
// counted as it arrives, so an over-long document is given up at the batch that crosses
// the bound; the page count is checked before any page is read.
import { EXTRACT_MESSAGES, MAX_DOCUMENT_CHARACTERS, MAX_PDF_PAGES, abortReason, throwIfAborted } from "./documentLimits";

export const PDF_WORKER_URL = "/pdf.worker.min.mjs";

/** One text item of a batch as pdf.js streams it (marked-content items carry no text). */
export interface PdfTextItem {
  str?: unknown;
  hasEOL?: unknown;
}

/** A batch's text: each item's text, then a line break where the item ends a line, else a space. */
export function pdfBatchText(items: readonly PdfTextItem[]): string {
  let text = "";
  for (const item of items) {
    if (typeof item?.str !== "string") continue;
    text += item.str + (item.hasEOL === true ? "\n" : " ");
  }
  return text;
}

/** The running character count over a whole document; throws once it passes the bound. */
export class TextBudget {
  #used = 0;
  constructor(readonly limit: number = MAX_DOCUMENT_CHARACTERS) {}
  spend(characters: number): void {
    this.#used += characters;
    if (this.#used > this.limit) throw new Error(EXTRACT_MESSAGES.tooLong);
  }
}

/**
 * A page's text from its stream of batches. The stream is read with its reader in a loop:
 * Chromium 102 has neither async iteration of streams nor does pdf.js's getTextContent()
 * work there. A failure cancels the rest of the stream.
 */
export async function readTextStream(stream: ReadableStream<{ items: PdfTextItem[] }>, budget: TextBudget): Promise<string> {
  const reader = stream.getReader();
  let text = "";
  let finished = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        finished = true;
        return text;
      }
      const batch = pdfBatchText(Array.isArray(value?.items) ? value.items : []);
      budget.spend(batch.length);
      text += batch;
    }
  } finally {
    // pdf.js stops a stream only for a reason that is an Error (it then drops what is still
    // on its way); the worker's confirmation is not waited for, the document goes anyway.
    if (!finished) reader.cancel(new Error("text no longer needed")).catch(() => {});
  }
}

type PdfJs = typeof import("pdfjs-dist/legacy/build/pdf.mjs");

async function loadPdfJs(): Promise<PdfJs> {
  const pdfjs = await import("pdfjs-dist/legacy/build/pdf.mjs");
  pdfjs.GlobalWorkerOptions.workerSrc = PDF_WORKER_URL;
  return pdfjs;
}

function isOwnFailure(error: unknown): boolean {
  return error instanceof Error && (Object.values(EXTRACT_MESSAGES) as string[]).includes(error.message);
}

// pdf.js names its failures; a password is the one the user can do something about.
function pdfFailure(error: unknown): Error {
  if (isOwnFailure(error)) return error as Error;
  const name = (error as { name?: unknown } | null)?.name;
  return new Error(name === "PasswordException" ? EXTRACT_MESSAGES.pdfLocked : EXTRACT_MESSAGES.pdfDamaged);
}

/** The document's text: pages joined by one empty line. */
export async function readPdfText(data: Uint8Array, signal?: AbortSignal): Promise<string> {
  const pdfjs = await loadPdfJs();
  throwIfAborted(signal);
  const task = pdfjs.getDocument({
    data,
    // The page's policy allows no eval; fonts are never drawn here.
    isEvalSupported: false,
    disableFontFace: true,
    enableXfa: false,
    useWorkerFetch: false,
    verbosity: 0,
  });
  const stop = () => void task.destroy().catch(() => {});
  signal?.addEventListener("abort", stop, { once: true });
  try {
    const document = await task.promise;
    if (document.numPages > MAX_PDF_PAGES) throw new Error(EXTRACT_MESSAGES.tooManyPages);
    const budget = new TextBudget();
    const pages: string[] = [];
    for (let number = 1; number <= document.numPages; number += 1) {
      const page = await document.getPage(number);
      pages.push(await readTextStream(page.streamTextContent() as ReadableStream<{ items: PdfTextItem[] }>, budget));
      page.cleanup();
    }
    return pages.join("\n\n");
  } catch (error) {
    if (signal?.aborted) throw abortReason(signal);
    throw pdfFailure(error);
  } finally {
    signal?.removeEventListener("abort", stop);
    await task.destroy().catch(() => {});
  }
}
