// Loads a saved resume or job from the web account into the interview context. The lists are
// fetched on first display, on every new access token and on "刷新"; each load takes a new
// generation and drops what older loads and resume requests bring back.
//
// Edits are functional updates of the latest preferences, so what the user types while a
// resume loads survives the load.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { getUiLanguage, localize } from "../i18n/uiLanguage";
import type { AnswerPreferences } from "../prefs/preferences";
import {
  fetchMaterials,
  fetchResumeContent,
  JOB_PAGE_PATH,
  NO_MATERIALS,
  openAccountPage,
  RESUME_LIMIT,
  RESUME_PAGE_PATH,
  type DesktopMaterials,
} from "./materials";

export interface InterviewMaterialsProps {
  accessToken: string;
  onChange: Dispatch<SetStateAction<AnswerPreferences>>;
}

// A failure in its text form ("Error: …" for an error object); localize leaves that as it is.
const failureText = (failure: unknown) => localize(String(failure));

export function InterviewMaterials({ accessToken, onChange }: InterviewMaterialsProps) {
  const [materials, setMaterials] = useState<DesktopMaterials>(NO_MATERIALS);
  const [loading, setLoading] = useState(true);
  const [loadingResume, setLoadingResume] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [reload, setReload] = useState(0);
  const generation = useRef(0);
  const tokenRef = useRef(accessToken);
  tokenRef.current = accessToken;

  useEffect(() => {
    const mine = ++generation.current;
    setLoading(true);
    setLoadingResume(false);
    setStatus("");
    setError("");
    setMaterials(NO_MATERIALS);
    fetchMaterials(accessToken)
      .then(
        (reply) => {
          if (mine === generation.current) setMaterials(reply);
        },
        (failure: unknown) => {
          if (mine === generation.current) setError(failureText(failure));
        },
      )
      .finally(() => {
        if (mine === generation.current) setLoading(false);
      });
    return () => {
      generation.current += 1;
    };
  }, [accessToken, reload]);

  async function chooseResume(id: string) {
    const resume = materials.resumes.find((entry) => entry.id === id);
    if (!resume) return;
    const mine = generation.current;
    setLoadingResume(true);
    setError("");
    try {
      const content = resume.editor ? await fetchResumeContent(tokenRef.current, resume.id) : resume.content;
      if (mine !== generation.current) return;
      if (content.length > RESUME_LIMIT) {
        setError(localize("简历超过 40,000 字符，请在网页精简后选择。"));
        return;
      }
      onChange((latest) => ({ ...latest, resumeContext: content }));
      setStatus(localize("已载入：{0}", resume.title));
    } catch (failure) {
      if (mine === generation.current) setError(failureText(failure));
    } finally {
      if (mine === generation.current) setLoadingResume(false);
    }
  }

  function chooseJob(id: string) {
    const job = materials.jobs.find((entry) => entry.id === id);
    if (!job) return;
    const { role, seniority, jobDescription } = job.data;
    onChange((latest) => ({ ...latest, targetRole: role, seniority, jobDescription }));
    setStatus(localize("已载入：{0}", job.title));
  }

  const busy = loading || loadingResume;
  const placeholder = (entries: number, filled: string, empty: string) =>
    localize(loading ? "正在加载…" : entries > 0 ? filled : empty);

  return (
    <section className="materials" aria-label={localize("网页面试资料")}>
      <div className="materials-heading">
        <h3>{localize("网页面试资料")}</h3>
        <button type="button" className="settings-button" disabled={busy} onClick={() => setReload((count) => count + 1)}>
          {localize("刷新")}
        </button>
      </div>
      <label className="materials-field">
        <span>{localize("从简历库载入")}</span>
        <select value="" disabled={busy} onChange={(event) => void chooseResume(event.target.value)}>
          <option value="">{placeholder(materials.resumes.length, "选择简历，替换下方简历内容", "还没有保存的简历")}</option>
          {materials.resumes.map((resume, index) => (
            <option key={`${resume.id}-${index}`} value={resume.id}>
              {resume.title}
            </option>
          ))}
        </select>
      </label>
      <label className="materials-field">
        <span>{localize("从岗位库载入")}</span>
        <select value="" disabled={busy} onChange={(event) => chooseJob(event.target.value)}>
          <option value="">{placeholder(materials.jobs.length, "选择岗位，替换下方岗位信息", "还没有保存的岗位")}</option>
          {materials.jobs.map((job, index) => (
            <option key={`${job.id}-${index}`} value={job.id}>
              {job.title}
            </option>
          ))}
        </select>
      </label>
      <div className="materials-links">
        <button type="button" className="settings-button is-link" onClick={() => void openAccountPage(RESUME_PAGE_PATH, getUiLanguage())}>
          {localize("管理简历 ↗")}
        </button>
        <button type="button" className="settings-button is-link" onClick={() => void openAccountPage(JOB_PAGE_PATH, getUiLanguage())}>
          {localize("管理岗位 ↗")}
        </button>
      </div>
      {loadingResume ? (
        <p className="settings-muted" role="status">
          {localize("正在载入简历…")}
        </p>
      ) : null}
      {status ? (
        <p className="settings-muted" role="status">
          {status}
        </p>
      ) : null}
      {error ? (
        <p className="materials-error settings-error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}
