// The native picker as the importer sees it: one entry per picked document, in the order
// the back end answered, whose load reads the document's bytes once. Failures become
// errors with a sentence in the interface language of the moment.
import { getUiLanguage } from "../i18n/uiLanguage";
import { pickImportDocuments, readImportDocument, type ImportedDocument } from "../platform/documents";
import { importError, type ImportEntry } from "./importRules";

const READ_FAILED = "import_read_failed";
const SELECTION_EXPIRED = "import_selection_expired";

function isImportedDocument(value: unknown): value is ImportedDocument {
  const record = value as Partial<ImportedDocument> | null;
  return typeof record === "object" && record !== null && typeof record.id === "string" && typeof record.name === "string";
}

function isByteArray(value: unknown): value is number[] {
  return Array.isArray(value) && value.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255);
}

/** The bytes of a read answer; anything but an ArrayBuffer or an array of byte values is refused. */
export function answeredBytes(value: unknown): Uint8Array<ArrayBuffer> | null {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (isByteArray(value)) return Uint8Array.from(value);
  return null;
}

function entryOf(document: ImportedDocument): ImportEntry {
  let loaded = false;
  return {
    name: document.name,
    async load() {
      // The back end hands each document out once; a second load would only be refused.
      if (loaded) throw importError(SELECTION_EXPIRED, getUiLanguage());
      loaded = true;
      let answer: unknown;
      try {
        answer = await readImportDocument(document.id);
      } catch (failure) {
        throw importError(failure, getUiLanguage());
      }
      const bytes = answeredBytes(answer);
      if (!bytes) throw importError(READ_FAILED, getUiLanguage());
      return new File([bytes], document.name);
    },
  };
}

/** Opens the native picker for files (folder false) or one folder; [] when cancelled. */
export async function pickDesktopDocuments(folder: boolean): Promise<ImportEntry[]> {
  let answer: unknown;
  try {
    answer = await pickImportDocuments(folder);
  } catch (failure) {
    throw importError(failure, getUiLanguage());
  }
  if (!Array.isArray(answer) || !answer.every(isImportedDocument)) throw importError(READ_FAILED, getUiLanguage());
  return answer.map(entryOf);
}
