// The back end's document commands: the native file or folder picker and the reading of one
// picked document. Each picked document can be read once; its bytes arrive as an
// ArrayBuffer (a host may also answer a plain array of byte values).
import { invoke } from "./host";

/** A picked document as the back end answers it. */
export interface ImportedDocument {
  id: string;
  name: string;
}

/** Opens the file dialog (folder false) or the folder dialog (true); [] when cancelled. */
export const pickImportDocuments = (folder: boolean) => invoke<unknown>("pick_import_documents", { folder });

/** The bytes of one picked document, as the host answers them. */
export const readImportDocument = (id: string) => invoke<unknown>("read_import_document", { id });
