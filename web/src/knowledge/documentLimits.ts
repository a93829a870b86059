// Limits and failure texts of the knowledge base's documents, shared by the importer and
// the readers of each format. The texts are English in both interface languages.

export const MAX_DOCUMENT_BYTES = 50 * 1024 * 1024;
export const MAX_PDF_PAGES = 300;
export const MAX_DOCUMENT_CHARACTERS = 200_000;
/** What the XML parts of a .docx file (those raw text reads) may declare they unpack to, all together. */
export const MAX_DOCX_UNPACKED_BYTES = 64 * 1024 * 1024;

export const EXTRACT_MESSAGES = {
  tooLarge: "Maximum file size: 50 MB",
  tooManyPages: "Maximum PDF length: 300 pages",
  tooLong: "Maximum document length: 200,000 characters",
  unsupported: "Supported formats: PDF, DOCX, TXT, MD, HTML, JSON",
  noText: "No selectable text found. Paste the text from your document.",
  pdfLocked: "This PDF is password-protected. Remove the password and try again.",
  pdfDamaged: "This PDF file is damaged and cannot be read.",
  docxDamaged: "This DOCX file is damaged or is not a Word document.",
  docxExpands: "This DOCX file expands to more than 64 MB and cannot be read.",
} as const;

export function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw abortReason(signal);
}

export function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("Cancelled", "AbortError");
}

