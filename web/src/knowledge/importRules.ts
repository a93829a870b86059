// The importer's rules without its component: which picked files are taken, the free
// slots, the drafts made from files, the checks before a draft is saved, the wording of
// the back end's import failures and the importer's own texts. The importer chooses
// between its Chinese and English texts itself (by its locale), not through the text table.
import { MAX_DOCUMENT_CHARACTERS } from "./documentLimits";

/** A document of the knowledge base as the service keeps it. */
export interface KnowledgeDocument {
  id: string;
  title: string;
  kind: string;
  content: string;
  enabled: boolean;
}

/** What is sent to save a document: exactly these four fields. */
export type KnowledgeFields = Omit<KnowledgeDocument, "id">;

/** One picked file: its name, and its bytes when asked for (once). */
export interface ImportEntry {
  name: string;
  load: () => Promise<File>;
}

export const IMPORT_ACCEPT = ".pdf,.docx,.txt,.md,.html,.json";
const ACCEPTED_SUFFIXES = IMPORT_ACCEPT.split(",");

export const MAX_KNOWLEDGE_DOCUMENTS = 30;
export const MAX_TITLE_CHARACTERS = 200;
export const KNOWLEDGE_KIND = "knowledge";
/** How long the reading and extraction of one file may take. */
export const READ_TIMEOUT_MS = 60_000;

export type Pair = readonly [chinese: string, english: string];

export const IMPORTER_TEXTS = {
  importFiles: ["导入文件", "Import files"],
  importFolder: ["导入文件夹", "Import folder"],
  importResume: ["从我的简历导入", "Import saved resume"],
  noResumes: ["还没有保存的简历。", "No saved resumes yet."],
  cancel: ["取消", "Cancel"],
  overSlots: ["所选文件超过剩余资料额度，请减少文件后重试。", "Selected files exceed the remaining document slots. Select fewer files."],
  unreadable: ["读取失败", "Unable to read"],
  skipped: ["已跳过不支持的文件格式。", "Unsupported files were skipped."],
  review: ["请逐份检查提取的文字，保存后才会上传。待处理：", "Review each document. Text is uploaded only when saved. Remaining: "],
  title: ["标题", "Title"],
  content: ["资料正文", "Document text"],
  enabled: ["用于相关问题的回答", "Use for relevant answers"],
  save: ["保存并继续", "Save and continue"],
  skip: ["跳过此份", "Skip document"],
  cancelImport: ["取消导入", "Cancel import"],
  saved: ["资料已保存，Web 与客户端共享。", "Saved. Available on Web and desktop."],
  reading: ["正在读取 {0}/{1}：{2}", "Reading {0} of {1}: {2}"],
  stopReading: ["停止读取", "Stop reading"],
  readingStopped: ["已停止读取，其余文件未导入。", "Reading stopped. The remaining files were not imported."],
  timedOut: ["读取超过 60 秒，已跳过。", "Reading took longer than 60 seconds and was skipped."],
  titleMissing: ["请填写标题。", "Enter a title."],
  titleTooLong: ["标题不能超过 200 个字符。", "The title must be 200 characters or fewer."],
  contentMissing: ["请填写资料正文。", "Enter the document text."],
  contentTooLong: ["资料正文不能超过 200,000 个字符。", "The document text must be 200,000 characters or fewer."],
} as const satisfies Record<string, Pair>;

export function isChinese(locale: string): boolean {
  return String(locale ?? "").toLowerCase().startsWith("zh");
}

/** The text of a pair in the locale, its "{0}" placeholders filled. */
export function pairText(locale: string, pair: Pair, ...args: unknown[]): string {
  const text = isChinese(locale) ? pair[0] : pair[1];
  return text.replace(/\{(\d+)\}/g, (whole, digits: string) => (Number(digits) < args.length ? String(args[Number(digits)]) : whole));
}

/** True when the name ends in one of the accepted suffixes, in any letter case. */
export function isAcceptedName(name: string): boolean {
  const lower = String(name ?? "").toLowerCase();
  return ACCEPTED_SUFFIXES.some((suffix) => lower.endsWith(suffix));
}

export function freeSlots(count: number): number {
  return Math.max(0, MAX_KNOWLEDGE_DOCUMENTS - count);
}

/** The picked entries to read, and whether the filter dropped any. */
export function acceptedEntries<T extends { name: string }>(entries: readonly T[]): { accepted: T[]; skipped: boolean } {
  const accepted = entries.filter((entry) => isAcceptedName(entry.name));
  return { accepted, skipped: accepted.length < entries.length };
}

export function draftFromFile(name: string, content: string): KnowledgeFields {
  return { title: name.slice(0, MAX_TITLE_CHARACTERS), kind: KNOWLEDGE_KIND, content, enabled: true };
}

/** The four fields that a save sends, whatever else the draft carries. */
export function savedFields(draft: KnowledgeFields): KnowledgeFields {
  return { title: draft.title, kind: draft.kind, content: draft.content, enabled: draft.enabled };
}

/** Why a draft cannot be saved as it stands, or null. */
export function draftProblem(draft: KnowledgeFields, locale: string): string | null {
  if (draft.title.trim() === "") return pairText(locale, IMPORTER_TEXTS.titleMissing);
  if (draft.title.length > MAX_TITLE_CHARACTERS) return pairText(locale, IMPORTER_TEXTS.titleTooLong);
  if (draft.content.trim() === "") return pairText(locale, IMPORTER_TEXTS.contentMissing);
  if (draft.content.length > MAX_DOCUMENT_CHARACTERS) return pairText(locale, IMPORTER_TEXTS.contentTooLong);
  return null;
}

/** The message of a failure, or "" when it carries none. */
export function failureMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  const message = (failure as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : "";
}

/** One error line of a file: its name, ": " and the failure's message. */
export function fileErrorLine(name: string, failure: unknown, locale: string): string {
  return `${name}: ${failureMessage(failure) || pairText(locale, IMPORTER_TEXTS.unreadable)}`;
}

/** A caught failure in its string form ("Error: " and the message). */
export function shownFailure(failure: unknown): string {
  return failure instanceof Error ? String(failure) : `Error: ${failureMessage(failure)}`;
}

const IMPORT_ERROR_TEXTS: Record<string, Pair> = {
  import_folder_too_large: ["文件夹过大，请选择更小的子文件夹。", "This folder is too large. Select a smaller subfolder."],
  import_too_many_files: ["一次最多导入 30 份资料。", "Import up to 30 documents at a time."],
  import_file_too_large: ["每份资料不能超过 50 MB。", "Each document must be 50 MB or less."],
  import_selection_expired: ["文件选择已过期，请重新选择。", "The selection expired. Select the files again."],
};
const IMPORT_ERROR_OTHER: Pair = ["无法读取所选文件，请重试。", "Unable to read the selected files. Please retry."];

/** A back-end import failure as an error with a sentence in the given interface language. */
export function importError(code: unknown, language: string): Error {
  const key = typeof code === "string" ? code : "";
  const pair = Object.prototype.hasOwnProperty.call(IMPORT_ERROR_TEXTS, key) ? IMPORT_ERROR_TEXTS[key] : IMPORT_ERROR_OTHER;
  return new Error(pairText(language, pair));
}
