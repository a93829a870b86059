// DOCX text through mammoth (with JSZip), loaded on first use as a chunk of its own. Before
// anything is unpacked, the archive's central directory must be found and the sizes that its
// XML parts declare must stay within MAX_DOCX_UNPACKED_BYTES, so a small file that claims to
// unpack to gigabytes of text is refused without inflating a byte. Pictures, fonts and
// embedded objects are never unpacked for raw text, so they do not count. Macros and embedded
// objects are never run: only the raw text of the document's XML is read.
import { EXTRACT_MESSAGES, MAX_DOCX_UNPACKED_BYTES, abortReason, throwIfAborted } from "./documentLimits";

const END_OF_DIRECTORY = 0x06054b50;
const ZIP64_LOCATOR = 0x07064b50;
const ZIP64_END_OF_DIRECTORY = 0x06064b50;
const DIRECTORY_ENTRY = 0x02014b50;
const ZIP64_EXTRA = 0x0001;
const END_RECORD_BYTES = 22;
const MAX_COMMENT_BYTES = 0xffff;
const SIZE_IN_ZIP64 = 0xffffffff;

/** The parts of a .docx file that a raw-text read unpacks: the XML parts and their relationships. */
export function isXmlPart(name: string): boolean {
  return /\.(xml|rels)$/i.test(name);
}

/**
 * The sum of the unpacked sizes that a ZIP archive's central directory declares for the parts
 * that `counted` accepts by name (every part by default), or null when the bytes hold no
 * readable central directory (not a ZIP archive, or a damaged one).
 */
export function declaredUnpackedSize(bytes: Uint8Array, counted: (name: string) => boolean = () => true): number | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = bytes.byteLength;
  const u16 = (at: number) => view.getUint16(at, true);
  const u32 = (at: number) => view.getUint32(at, true);
  const u64 = (at: number) => Number(view.getBigUint64(at, true));

  let end = -1;
  for (let at = length - END_RECORD_BYTES; at >= Math.max(0, length - END_RECORD_BYTES - MAX_COMMENT_BYTES); at -= 1) {
    if (u32(at) === END_OF_DIRECTORY) {
      end = at;
      break;
    }
  }
  if (end < 0) return null;
  let entries = u16(end + 10);
  let directorySize = u32(end + 12);
  let directoryOffset = u32(end + 16);
  if (entries === 0xffff || directorySize === SIZE_IN_ZIP64 || directoryOffset === SIZE_IN_ZIP64) {
    const locator = end - 20;
    if (locator < 0 || u32(locator) !== ZIP64_LOCATOR) return null;
    const record = u64(locator + 8);
    if (record + 56 > length || u32(record) !== ZIP64_END_OF_DIRECTORY) return null;
    entries = u64(record + 32);
    directorySize = u64(record + 40);
    directoryOffset = u64(record + 48);
  }
  if (directoryOffset + directorySize > length) return null;

  const names = new TextDecoder();
  let total = 0;
  let at = directoryOffset;
  for (let index = 0; index < entries; index += 1) {
    if (at + 46 > length || u32(at) !== DIRECTORY_ENTRY) return null;
    const nameBytes = u16(at + 28);
    const extraBytes = u16(at + 30);
    const commentBytes = u16(at + 32);
    const next = at + 46 + nameBytes + extraBytes + commentBytes;
    if (next > length) return null;
    let size = u32(at + 24);
    if (size === SIZE_IN_ZIP64) {
      // The 64-bit size stands first in the entry's ZIP64 extra field.
      let field = at + 46 + nameBytes;
      const fieldsEnd = field + extraBytes;
      let found = false;
      while (field + 4 <= fieldsEnd) {
        const id = u16(field);
        const dataBytes = u16(field + 2);
        if (id === ZIP64_EXTRA && dataBytes >= 8 && field + 12 <= fieldsEnd) {
          size = u64(field + 4);
          found = true;
          break;
        }
        field += 4 + dataBytes;
      }
      if (!found) return null;
    }
    if (counted(names.decode(bytes.subarray(at + 46, at + 46 + nameBytes)))) total += size;
    at = next;
  }
  return total;
}

/** The raw text of a .docx file. */
export async function readDocxText(buffer: ArrayBuffer, signal?: AbortSignal): Promise<string> {
  const declared = declaredUnpackedSize(new Uint8Array(buffer), isXmlPart);
  if (declared === null) throw new Error(EXTRACT_MESSAGES.docxDamaged);
  if (declared > MAX_DOCX_UNPACKED_BYTES) throw new Error(EXTRACT_MESSAGES.docxExpands);
  const loaded = await import("mammoth");
  // A CommonJS package: its exports arrive as the module's default.
  const mammoth = loaded.default ?? loaded;
  throwIfAborted(signal);
  let value: unknown;
  try {
    ({ value } = await mammoth.extractRawText({ arrayBuffer: buffer }));
  } catch {
    if (signal?.aborted) throw abortReason(signal);
    throw new Error(EXTRACT_MESSAGES.docxDamaged);
  }
  throwIfAborted(signal);
  return typeof value === "string" ? value : "";
}
