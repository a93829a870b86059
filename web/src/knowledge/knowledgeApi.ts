// The knowledge-base endpoints. Their replies are plain JSON objects; a reply without the
// field the page needs is a failed request, never a list that silently went empty.
import { API_ORIGIN, type ApiRequest } from "../api/client";
import { localize } from "../i18n/uiLanguage";
import { KNOWLEDGE_KIND, savedFields, type KnowledgeDocument, type KnowledgeFields } from "./importRules";

/** How a request is sent: the page binds `apiFetch` to the access token. */
export type KnowledgeRequest = (path: string, request?: ApiRequest) => Promise<Response>;

export interface ResumeSummary {
  id: string;
  title: string;
}

export const KNOWLEDGE_PATH = "/api/knowledge";
export const RESUMES_PATH = "/api/knowledge/resumes";

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function own(fields: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(fields, key) ? fields[key] : undefined;
}

function idOf(value: unknown): string | null {
  if (typeof value === "string" && value !== "") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
}

const unreadable = () => new Error(localize("请求失败"));

/** The four fields of a document the service sent, each of its type or its default. */
export function documentFields(value: unknown): KnowledgeFields | null {
  const fields = record(value);
  if (!fields) return null;
  const title = own(fields, "title");
  const kind = own(fields, "kind");
  const content = own(fields, "content");
  const enabled = own(fields, "enabled");
  return {
    title: typeof title === "string" ? title : "",
    kind: typeof kind === "string" ? kind : KNOWLEDGE_KIND,
    content: typeof content === "string" ? content : "",
    enabled: typeof enabled === "boolean" ? enabled : true,
  };
}

/** A saved document: the four fields and the service's id. */
export function savedDocument(value: unknown): KnowledgeDocument | null {
  const fields = documentFields(value);
  const id = idOf(record(value)?.id);
  return fields && id !== null ? { id, ...fields } : null;
}

async function replyField(response: Response, key: string): Promise<unknown> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    throw unreadable();
  }
  const fields = record(body);
  return fields ? own(fields, key) : undefined;
}

export async function fetchKnowledge(request: KnowledgeRequest, signal?: AbortSignal): Promise<KnowledgeDocument[]> {
  const documents = await replyField(await request(KNOWLEDGE_PATH, { signal }), "documents");
  if (!Array.isArray(documents)) throw unreadable();
  return documents.map(savedDocument).filter((document): document is KnowledgeDocument => document !== null);
}

/** Saves a new document (no id) or an existing one; answers the document as saved. */
export async function saveKnowledge(request: KnowledgeRequest, id: string | null, fields: KnowledgeFields): Promise<KnowledgeDocument> {
  const path = id === null ? KNOWLEDGE_PATH : `${KNOWLEDGE_PATH}/${encodeURIComponent(id)}`;
  const response = await request(path, { method: id === null ? "POST" : "PUT", body: JSON.stringify(savedFields(fields)) });
  const document = savedDocument(await replyField(response, "document"));
  if (!document) throw unreadable();
  return document;
}

export async function fetchResumes(request: KnowledgeRequest): Promise<ResumeSummary[]> {
  const resumes = await replyField(await request(RESUMES_PATH), "resumes");
  if (!Array.isArray(resumes)) throw unreadable();
  return resumes.flatMap((entry) => {
    const fields = record(entry);
    const id = idOf(fields?.id);
    if (!fields || id === null) return [];
    const title = own(fields, "title");
    return [{ id, title: typeof title === "string" ? title : "" }];
  });
}

/** A saved resume as a draft. */
export async function fetchResume(request: KnowledgeRequest, id: string): Promise<KnowledgeFields> {
  const draft = documentFields(await replyField(await request(`${RESUMES_PATH}?id=${encodeURIComponent(id)}`), "document"));
  if (!draft) throw unreadable();
  return draft;
}

/** The knowledge page on the website, in the interface language. */
export function knowledgeWebUrl(language: string): string {
  return `${API_ORIGIN}/${language}/app/knowledge`;
}
