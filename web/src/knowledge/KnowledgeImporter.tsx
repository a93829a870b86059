// The importer inside the knowledge page: picked files, a picked folder or a resume saved on
// the website become drafts that the user checks one by one; only a saved draft's text is
// uploaded. One pick, one read run and one save run at a time (busy). Without a picker
// property the buttons open the browser's own chooser.
import { useEffect, useId, useRef, useState, type ChangeEvent, type InputHTMLAttributes } from "react";
import {
  IMPORTER_TEXTS,
  IMPORT_ACCEPT,
  MAX_KNOWLEDGE_DOCUMENTS,
  MAX_TITLE_CHARACTERS,
  READ_TIMEOUT_MS,
  acceptedEntries,
  draftProblem,
  freeSlots,
  pairText,
  shownFailure,
  type ImportEntry,
  type KnowledgeDocument,
  type KnowledgeFields,
  type Pair,
} from "./importRules";
import { MAX_DOCUMENT_CHARACTERS } from "./documentLimits";
import { fetchResume, fetchResumes, saveKnowledge, type KnowledgeRequest, type ResumeSummary } from "./knowledgeApi";
import { readImportEntries } from "./readEntries";

export interface KnowledgeImporterProps {
  /** The interface language ("zh" or "en"). */
  locale: string;
  /** How many documents the knowledge base holds now. */
  count: number;
  request: KnowledgeRequest;
  /** The native picker; without one the browser's chooser opens. */
  pickFiles?: (folder: boolean) => Promise<ImportEntry[]>;
  onSaved: (document: KnowledgeDocument) => void;
  /** False until the page knows the count (its list has loaded once). */
  ready?: boolean;
  /** Limit of one file's reading; tests shorten it. */
  readTimeoutMs?: number;
}

interface QueuedDraft {
  key: number;
  fields: KnowledgeFields;
}

interface ReadingState {
  index: number;
  total: number;
  name: string;
}

// The folder chooser's attribute is not in React's typings.
const DIRECTORY_INPUT = { webkitdirectory: "" } as InputHTMLAttributes<HTMLInputElement>;

export function KnowledgeImporter({
  locale,
  count,
  request,
  pickFiles,
  onSaved,
  ready = true,
  readTimeoutMs = READ_TIMEOUT_MS,
}: KnowledgeImporterProps) {
  const t = (pair: Pair, ...args: unknown[]) => pairText(locale, pair, ...args);
  const [drafts, setDrafts] = useState<QueuedDraft[]>([]);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [reading, setReading] = useState<ReadingState | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const [resumes, setResumes] = useState<ResumeSummary[] | null>(null);
  const [notice, setNotice] = useState("");
  // Guards against a second action in the same tick, before the busy render.
  const busyRef = useRef(false);
  const nextKey = useRef(0);
  const run = useRef<AbortController | null>(null);
  const mounted = useRef(false);
  const filesInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const contentId = useId();
  const enabledId = useId();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      run.current?.abort();
    };
  }, []);

  const full = count >= MAX_KNOWLEDGE_DOCUMENTS;
  const importDisabled = !ready || busy || drafts.length > 0 || full;
  const first = drafts[0];

  const begin = () => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    return true;
  };
  const end = () => {
    busyRef.current = false;
    if (mounted.current) setBusy(false);
  };

  async function readEntries(entries: ImportEntry[]) {
    const { accepted, skipped } = acceptedEntries(entries);
    if (accepted.length > freeSlots(count)) {
      setErrors([t(IMPORTER_TEXTS.overSlots)]);
      return;
    }
    setErrors([]);
    setNotice("");
    const controller = new AbortController();
    run.current = controller;
    const outcome = await readImportEntries(accepted, {
      locale,
      timeoutMs: readTimeoutMs,
      signal: controller.signal,
      onFile: (index, entry) => {
        if (mounted.current) setReading({ index, total: accepted.length, name: entry.name });
      },
    });
    if (run.current === controller) run.current = null;
    if (!mounted.current) return;
    setReading(null);
    setDrafts(outcome.drafts.map((fields) => ({ key: nextKey.current++, fields })));
    setErrors(outcome.errors);
    const notices = [skipped ? t(IMPORTER_TEXTS.skipped) : "", outcome.stopped ? t(IMPORTER_TEXTS.readingStopped) : ""];
    setNotice(notices.filter(Boolean).join(" "));
  }

  async function pick(folder: boolean) {
    if (!pickFiles) {
      (folder ? folderInput : filesInput).current?.click();
      return;
    }
    if (!begin()) return;
    setErrors([]);
    try {
      let entries: ImportEntry[];
      try {
        entries = await pickFiles(folder);
      } catch (failure) {
        if (mounted.current) setErrors([shownFailure(failure)]);
        return;
      }
      if (mounted.current) await readEntries(entries);
    } finally {
      end();
    }
  }

  async function chosen(event: ChangeEvent<HTMLInputElement>) {
    const files = Array.from(event.target.files ?? []);
    event.target.value = "";
    if (files.length === 0 || !begin()) return;
    try {
      await readEntries(files.map((file) => ({ name: file.name, load: async () => file })));
    } finally {
      end();
    }
  }

  async function openResumes() {
    if (!begin()) return;
    setErrors([]);
    try {
      const list = await fetchResumes(request);
      if (mounted.current) setResumes(list);
    } catch (failure) {
      if (mounted.current) setErrors([shownFailure(failure)]);
    } finally {
      end();
    }
  }

  async function chooseResume(id: string) {
    if (!begin()) return;
    setErrors([]);
    setNotice("");
    try {
      const fields = await fetchResume(request, id);
      if (!mounted.current) return;
      setDrafts([{ key: nextKey.current++, fields }]);
      setResumes(null);
    } catch (failure) {
      if (mounted.current) setErrors([shownFailure(failure)]);
    } finally {
      end();
    }
  }

  async function saveFirst() {
    const draft = first;
    if (!draft || full) return;
    const problem = draftProblem(draft.fields, locale);
    if (problem) {
      setErrors([problem]);
      return;
    }
    if (!begin()) return;
    setSaving(true);
    setErrors([]);
    setNotice("");
    try {
      const saved = await saveKnowledge(request, null, draft.fields);
      if (!mounted.current) return;
      onSaved(saved);
      // By identity: the queue may have changed while the request ran.
      setDrafts((queue) => queue.filter((entry) => entry.key !== draft.key));
      setNotice(t(IMPORTER_TEXTS.saved));
    } catch (failure) {
      if (mounted.current) setErrors([shownFailure(failure)]);
    } finally {
      if (mounted.current) setSaving(false);
      end();
    }
  }

  const editFirst = (patch: Partial<KnowledgeFields>) => {
    if (!first) return;
    setDrafts((queue) =>
      queue.map((entry) => (entry.key === first.key ? { ...entry, fields: { ...entry.fields, ...patch } } : entry)),
    );
  };

  return (
    <section className="knowledge-importer">
      <div className="knowledge-import-actions">
        <button type="button" disabled={importDisabled} onClick={() => void pick(false)}>
          {t(IMPORTER_TEXTS.importFiles)}
        </button>
        <button type="button" disabled={importDisabled} onClick={() => void pick(true)}>
          {t(IMPORTER_TEXTS.importFolder)}
        </button>
        <button type="button" disabled={importDisabled} onClick={() => void openResumes()}>
          {t(IMPORTER_TEXTS.importResume)}
        </button>
        {pickFiles ? null : (
          <>
            <input ref={filesInput} type="file" multiple accept={IMPORT_ACCEPT} hidden onChange={(event) => void chosen(event)} />
            <input ref={folderInput} type="file" multiple hidden {...DIRECTORY_INPUT} onChange={(event) => void chosen(event)} />
          </>
        )}
      </div>

      {reading ? (
        <div className="knowledge-import-progress" role="status">
          <span>{t(IMPORTER_TEXTS.reading, reading.index + 1, reading.total, reading.name)}</span>
          <button type="button" onClick={() => run.current?.abort()}>
            {t(IMPORTER_TEXTS.stopReading)}
          </button>
        </div>
      ) : null}

      {resumes ? (
        <div className="knowledge-resumes">
          {resumes.length === 0 ? <p className="knowledge-muted">{t(IMPORTER_TEXTS.noResumes)}</p> : null}
          {resumes.map((resume) => (
            <button key={resume.id} type="button" disabled={busy} onClick={() => void chooseResume(resume.id)}>
              {resume.title}
            </button>
          ))}
          <button type="button" onClick={() => setResumes(null)}>
            {t(IMPORTER_TEXTS.cancel)}
          </button>
        </div>
      ) : null}

      {errors.length > 0 ? (
        <ul className="knowledge-import-errors" role="alert">
          {errors.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      ) : null}
      {notice ? (
        <p className="knowledge-import-notice" role="status">
          {notice}
        </p>
      ) : null}

      {first ? (
        <form
          className="knowledge-draft"
          // The draft's own checks speak in the importer's texts, not the browser's bubbles.
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            void saveFirst();
          }}
        >
          <p className="knowledge-muted">{`${t(IMPORTER_TEXTS.review)} ${drafts.length}`}</p>
          <label htmlFor={titleId}>{t(IMPORTER_TEXTS.title)}</label>
          <input
            id={titleId}
            value={first.fields.title}
            required
            maxLength={MAX_TITLE_CHARACTERS}
            disabled={saving}
            onChange={(event) => editFirst({ title: event.target.value })}
          />
          <label htmlFor={contentId}>{t(IMPORTER_TEXTS.content)}</label>
          <textarea
            id={contentId}
            value={first.fields.content}
            required
            maxLength={MAX_DOCUMENT_CHARACTERS}
            rows={8}
            disabled={saving}
            onChange={(event) => editFirst({ content: event.target.value })}
          />
          <label className="knowledge-check" htmlFor={enabledId}>
            <input
              id={enabledId}
              type="checkbox"
              checked={first.fields.enabled}
              disabled={saving}
              onChange={(event) => editFirst({ enabled: event.target.checked })}
            />
            <span>{t(IMPORTER_TEXTS.enabled)}</span>
          </label>
          <div className="knowledge-draft-actions">
            <button type="submit" disabled={busy || full}>
              {t(IMPORTER_TEXTS.save)}
            </button>
            <button type="button" disabled={saving} onClick={() => setDrafts((queue) => queue.filter((entry) => entry.key !== first.key))}>
              {t(IMPORTER_TEXTS.skip)}
            </button>
            <button type="button" disabled={saving} onClick={() => setDrafts([])}>
              {t(IMPORTER_TEXTS.cancelImport)}
            </button>
          </div>
        </form>
      ) : null}
    </section>
  );
}
