// The text of one document picked for the knowledge base. PDF goes through pdf.js and DOCX
// through mammoth, each loaded on first use as a chunk of its own (pdfText.ts, docxText.ts);
// TXT, MD and JSON are read as UTF-8; HTML is parsed into an inert document. Failures are
// errors whose message is one of EXTRACT_MESSAGES, English in both interface languages.
import { readDocxText } from "./docxText";
import { EXTRACT_MESSAGES, MAX_DOCUMENT_BYTES, MAX_DOCUMENT_CHARACTERS, throwIfAborted } from "./documentLimits";
import { readPdfText } from "./pdfText";

/** What the extraction needs of a file: its name, size and bytes. */
export interface NamedBlob {
  readonly name: string;
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
  text(): Promise<string>;
}

/** The part of the name after its last ".", lower-cased; "" when the name has no ".". */
export function documentKind(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// Elements whose text is not the document's text, or that could only matter if the
// document were live.
const NON_TEXT_ELEMENTS = "script, style, noscript, template";

/**
 * The text content of an HTML document's body. The document is built by the parser
 * detached from any browsing context: nothing in it runs, loads or renders.
 */
export function htmlBodyText(html: string): string {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  for (const element of Array.from(parsed.querySelectorAll(NON_TEXT_ELEMENTS))) element.remove();
  return parsed.body?.textContent ?? "";
}

async function rawText(file: NamedBlob, signal: AbortSignal | undefined): Promise<string> {
  switch (documentKind(file.name)) {
    case "pdf":
      return readPdfText(new Uint8Array(await file.arrayBuffer()), signal);
    case "docx":
      return readDocxText(await file.arrayBuffer(), signal);
    case "txt":
    case "md":
    case "json":
      return file.text();
    case "html":
      return htmlBodyText(await file.text());
    default:
      throw new Error(EXTRACT_MESSAGES.unsupported);
  }
}

/** The document's text, trimmed; checks run in the order size, kind, text, emptiness, length. */
export async function extractDocumentText(file: NamedBlob, signal?: AbortSignal): Promise<string> {
  throwIfAborted(signal);
  if (file.size > MAX_DOCUMENT_BYTES) throw new Error(EXTRACT_MESSAGES.tooLarge);
  const text = await rawText(file, signal);
  throwIfAborted(signal);
  if (text.trim() === "") throw new Error(EXTRACT_MESSAGES.noText);
  // The bound counts the text as read, the white space around it included.
  if (text.length > MAX_DOCUMENT_CHARACTERS) throw new Error(EXTRACT_MESSAGES.tooLong);
  return text.trim();
}
