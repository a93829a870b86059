// The settings page "knowledge": the list of the user's documents with search, the editor
// for a new or an existing document, and the importer. The list loads at start, on every
// change of the access token and on Refresh; a reply that a newer load or the page's end
// made stale is dropped.
import { useEffect, useId, useRef, useState } from "react";
import { apiFetch, type ApiRequest } from "../api/client";
import { localize, useUiLanguage } from "../i18n/uiLanguage";
import { openUrl } from "../platform/services";
import { pickDesktopDocuments } from "./desktopPicker";
import { MAX_DOCUMENT_CHARACTERS } from "./documentLimits";
import {
  KNOWLEDGE_KIND,
  MAX_KNOWLEDGE_DOCUMENTS,
  MAX_TITLE_CHARACTERS,
  shownFailure,
  type KnowledgeDocument,
  type KnowledgeFields,
} from "./importRules";
import { KnowledgeImporter } from "./KnowledgeImporter";
import { fetchKnowledge, knowledgeWebUrl, saveKnowledge } from "./knowledgeApi";
import { excerpt, matchesSearch, withSavedFirst } from "./knowledgeList";
import "../styles/knowledge.css";

export interface KnowledgePageProps {
  accessToken: string;
}

const EMPTY_FORM: KnowledgeFields = { title: "", kind: KNOWLEDGE_KIND, content: "", enabled: true };

type Editing = null | "new" | { id: string };

export function KnowledgePage({ accessToken }: KnowledgePageProps) {
  const language = useUiLanguage();
  const [documents, setDocuments] = useState<KnowledgeDocument[]>([]);
  const [loading, setLoading] = useState(true);
  // Until one load has succeeded the count is unknown, so nothing may be added.
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<Editing>(null);
  const [form, setForm] = useState<KnowledgeFields>(EMPTY_FORM);
  const [saving, setSaving] = useState(false);
  const [search, setSearch] = useState("");
  const [reloads, setReloads] = useState(0);
  const savingRef = useRef(false);
  const mounted = useRef(false);
  const titleId = useId();
  const contentId = useId();
  const enabledId = useId();

  const request = (path: string, init?: ApiRequest) => apiFetch(path, accessToken, init);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const controller = new AbortController();
    setLoading(true);
    setError("");
    fetchKnowledge((path, init) => apiFetch(path, accessToken, init), controller.signal).then(
      (list) => {
        if (controller.signal.aborted) return;
        setDocuments(list);
        setLoaded(true);
        setLoading(false);
      },
      (failure: unknown) => {
        if (controller.signal.aborted) return;
        setError(shownFailure(failure));
        setLoading(false);
      },
    );
    // A newer load or the page's end makes this one stale.
    return () => controller.abort();
  }, [accessToken, reloads]);

  const saved = (document: KnowledgeDocument) => setDocuments((list) => withSavedFirst(list, document));

  async function save() {
    if (savingRef.current || editing === null) return;
    savingRef.current = true;
    setSaving(true);
    setError("");
    try {
      const document = await saveKnowledge(request, editing === "new" ? null : editing.id, form);
      if (!mounted.current) return;
      saved(document);
      setEditing(null);
    } catch (failure) {
      if (mounted.current) setError(shownFailure(failure));
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  }

  const openEditor = (next: Editing, fields: KnowledgeFields) => {
    setForm(fields);
    setEditing(next);
  };
  const shown = documents.filter((document) => matchesSearch(document, search));
  const full = documents.length >= MAX_KNOWLEDGE_DOCUMENTS;

  return (
    <section className="knowledge-page">
      <header className="knowledge-header">
        <div>
          <p className="knowledge-caption">KNOWLEDGE</p>
          <h2 className="knowledge-title">{localize("知识库")}</h2>
          <p className="knowledge-muted">{localize("已启用的资料会在相关问题中自动用于回答。")}</p>
        </div>
        <div className="knowledge-header-actions">
          <button type="button" disabled={saving} onClick={() => setReloads((value) => value + 1)}>
            {localize("刷新")}
          </button>
          <button type="button" onClick={() => void openUrl(knowledgeWebUrl(language)).catch(() => {})}>
            {localize("网页管理")}
          </button>
          <button type="button" disabled={saving || full || !loaded} onClick={() => openEditor("new", EMPTY_FORM)}>
            {localize("新建资料")}
          </button>
        </div>
      </header>

      <KnowledgeImporter
        locale={language}
        count={documents.length}
        request={request}
        pickFiles={pickDesktopDocuments}
        onSaved={saved}
        ready={loaded}
      />

      {error ? (
        <p className="knowledge-error" role="alert">
          {localize(error)}
        </p>
      ) : null}

      {editing !== null ? (
        <form
          className="knowledge-editor"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <label htmlFor={titleId}>{localize("标题")}</label>
          <input
            id={titleId}
            value={form.title}
            required
            maxLength={MAX_TITLE_CHARACTERS}
            onChange={(event) => setForm({ ...form, title: event.target.value })}
          />
          <label htmlFor={contentId}>{localize("资料正文")}</label>
          <textarea
            id={contentId}
            value={form.content}
            required
            maxLength={MAX_DOCUMENT_CHARACTERS}
            rows={10}
            onChange={(event) => setForm({ ...form, content: event.target.value })}
          />
          <label className="knowledge-check" htmlFor={enabledId}>
            <input
              id={enabledId}
              type="checkbox"
              checked={form.enabled}
              onChange={(event) => setForm({ ...form, enabled: event.target.checked })}
            />
            <span>{localize("用于相关问题的回答")}</span>
          </label>
          <div className="knowledge-editor-actions">
            <button type="submit" disabled={saving}>
              {localize("保存资料")}
            </button>
            <button type="button" disabled={saving} onClick={() => setEditing(null)}>
              {localize("取消")}
            </button>
          </div>
        </form>
      ) : null}

      <input
        className="knowledge-search"
        type="search"
        value={search}
        placeholder={localize("搜索标题或内容")}
        aria-label={localize("搜索知识库")}
        onChange={(event) => setSearch(event.target.value)}
      />

      {loading ? (
        <p className="knowledge-muted" role="status">
          {localize("正在加载资料…")}
        </p>
      ) : documents.length === 0 ? (
        <p className="knowledge-muted">{localize("还没有资料。添加简历或项目经历，让回答更贴合你。")}</p>
      ) : (
        <ul className="knowledge-list">
          {shown.map((document) => (
            <li key={document.id}>
              <button
                type="button"
                className="knowledge-entry"
                disabled={saving}
                onClick={() =>
                  openEditor(
                    { id: document.id },
                    { title: document.title, kind: document.kind, content: document.content, enabled: document.enabled },
                  )
                }
              >
                <span className="knowledge-entry-title">{document.title}</span>
                <span className="knowledge-entry-excerpt">{excerpt(document.content)}</span>
                <span className="knowledge-entry-meta">
                  {`${localize(document.enabled ? "已启用" : "未用于回答")} · ${document.content.length} ${localize("字")}`}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
