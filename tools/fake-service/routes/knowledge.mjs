// The knowledge-base endpoints: the user's documents (newest saved first), saving a new or
// an existing one, and the resumes saved on the website. Replies are bare JSON objects.
// The service's own checks: the four fields of their types, a title of 1 to 200 and a
// content of 1 to 200,000 characters, at most 30 documents.
import { requireToken } from "../support.mjs";

export const MAX_DOCUMENTS = 30;

export function initialState() {
  return {
    knowledge: {
      documents: [],
      nextId: 1,
      resumes: [
        { id: "resume-1", title: "Backend resume", content: "Go, Postgres and ten years of on-call." },
        { id: "resume 2/zh", title: "中文简历", content: "五年前端经验。" },
      ],
    },
  };
}

const invalid = (message) => ({ status: 400, body: { error: message } });

// Exactly the four fields, each of its type and within the limits; else the reason.
function checkFields(json) {
  if (!json || typeof json !== "object" || Array.isArray(json)) return "body must be a JSON object";
  const keys = Object.keys(json).sort().join(",");
  if (keys !== "content,enabled,kind,title") return `unexpected fields: ${keys}`;
  const { title, kind, content, enabled } = json;
  if (typeof title !== "string" || title.trim() === "" || title.length > 200) return "title must be 1 to 200 characters";
  if (typeof kind !== "string") return "kind must be a string";
  if (typeof content !== "string" || content.trim() === "" || content.length > 200_000) return "content must be 1 to 200,000 characters";
  if (typeof enabled !== "boolean") return "enabled must be a boolean";
  return null;
}

// A signed-in request with the four valid fields goes on to `save`; else its refusal.
function saving(request, service, save) {
  const denied = requireToken(request, service);
  if (denied) return denied;
  const problem = checkFields(request.json);
  if (problem) return invalid(problem);
  const { title, kind, content, enabled } = request.json;
  return save({ title, kind, content, enabled });
}

// The saved document goes to the head of the list, as the service orders it.
function saved(store, document) {
  store.documents.unshift(document);
  return { status: 200, body: { document: structuredClone(document) } };
}

export const routes = [
  {
    method: "GET",
    path: "/api/knowledge",
    handle: (request, state, service) =>
      requireToken(request, service) ?? { status: 200, body: { documents: structuredClone(state.knowledge.documents) } },
  },
  {
    method: "POST",
    path: "/api/knowledge",
    handle: (request, state, service) =>
      saving(request, service, (fields) => {
        const store = state.knowledge;
        if (store.documents.length >= MAX_DOCUMENTS) return { status: 409, body: { error: "document limit reached" } };
        return saved(store, { id: `doc-${store.nextId++}`, ...fields });
      }),
  },
  {
    method: "PUT",
    path: "/api/knowledge/:id",
    handle: (request, state, service) =>
      saving(request, service, (fields) => {
        const store = state.knowledge;
        const index = store.documents.findIndex((entry) => entry.id === request.params.id);
        if (index < 0) return { status: 404, body: { error: "no such document" } };
        store.documents.splice(index, 1);
        return saved(store, { id: request.params.id, ...fields });
      }),
  },
  {
    method: "GET",
    path: "/api/knowledge/resumes",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      const { resumes } = state.knowledge;
      if (!request.query.has("id")) return { status: 200, body: { resumes: resumes.map(({ id, title }) => ({ id, title })) } };
      const resume = resumes.find((entry) => entry.id === request.query.get("id"));
      if (!resume) return { status: 404, body: { error: "no such resume" } };
      // The service sends the resume as it keeps it, with fields of its own beside the four.
      return {
        status: 200,
        body: { document: { id: resume.id, title: resume.title, kind: "resume", content: resume.content, enabled: true, updatedAt: "2026-01-01T00:00:00Z" } },
      };
    },
  },
];

/** Puts `count` documents into the store, newest first ("Document <n>"). */
export function seedDocuments(service, count, make = (n) => ({ title: `Document ${n}`, kind: "knowledge", content: `Content of document ${n}.`, enabled: true })) {
  const store = service.state.knowledge;
  for (let n = 1; n <= count; n += 1) store.documents.unshift({ id: `doc-${store.nextId++}`, ...make(n) });
}
