// The web account's saved resumes and jobs, read defensively from the materials endpoint, the
// content of one editor resume, and the account's pages that manage them.
import { API_ORIGIN, apiFetch } from "../api/client";
import { localizedPath } from "../i18n/languages";
import { localize } from "../i18n/uiLanguage";
import { openUrl } from "../platform/services";

export const MATERIALS_PATH = "/api/desktop/materials";
/** A library resume longer than this (UTF-16 code units) is refused. */
export const RESUME_LIMIT = 40_000;
export const RESUME_PAGE_PATH = "/app/resume";
export const JOB_PAGE_PATH = "/app/mock-interview";

export interface LibraryResume {
  id: string;
  title: string;
  editor: boolean;
  content: string;
}

export interface LibraryJob {
  id: string;
  title: string;
  data: { role: string; seniority: string; jobDescription: string };
}

export interface DesktopMaterials {
  resumes: LibraryResume[];
  jobs: LibraryJob[];
}

export const NO_MATERIALS: DesktopMaterials = { resumes: [], jobs: [] };

const asObject = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
const text = (value: unknown) => (typeof value === "string" ? value : "");
const idOf = (value: unknown): string | null =>
  typeof value === "string" && value !== "" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : null;

const invalidReply = () => new Error(localize("请求失败"));

/**
 * The list reply: entries without a usable id are left out, and so are jobs without a data
 * record; a field that is not a string reads as "".
 */
export function readMaterials(reply: unknown): DesktopMaterials {
  const record = asObject(reply);
  if (!record) throw invalidReply();
  const resumes: LibraryResume[] = [];
  for (const entry of Array.isArray(record.resumes) ? record.resumes : []) {
    const resume = asObject(entry);
    const id = idOf(resume?.id);
    if (!resume || id === null) continue;
    resumes.push({ id, title: text(resume.title), editor: Boolean(resume.editor), content: text(resume.content) });
  }
  const jobs: LibraryJob[] = [];
  for (const entry of Array.isArray(record.jobs) ? record.jobs : []) {
    const job = asObject(entry);
    const id = idOf(job?.id);
    const data = asObject(job?.data);
    if (!job || id === null || !data) continue;
    jobs.push({
      id,
      title: text(job.title),
      data: { role: text(data.role), seniority: text(data.seniority), jobDescription: text(data.jobDescription) },
    });
  }
  return { resumes, jobs };
}

export async function fetchMaterials(accessToken: string): Promise<DesktopMaterials> {
  const response = await apiFetch(MATERIALS_PATH, accessToken);
  return readMaterials(await response.json());
}

/** The content of a resume kept by the web editor; a reply without a text is refused. */
export async function fetchResumeContent(accessToken: string, id: string): Promise<string> {
  const response = await apiFetch(`${MATERIALS_PATH}?resume=${encodeURIComponent(id)}`, accessToken);
  const content = asObject(await response.json())?.content;
  if (typeof content !== "string") throw invalidReply();
  return content;
}

/** Opens a page of the web account in the system browser, behind the language prefix. */
export async function openAccountPage(path: string, language: string): Promise<void> {
  try {
    await openUrl(API_ORIGIN + localizedPath(path, language));
  } catch {
    // The browser could not be opened; the page stays as it is.
  }
}
