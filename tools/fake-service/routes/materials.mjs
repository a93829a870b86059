// The web account's libraries for the preflight page: saved resumes and jobs, and the content
// of one resume written in the web editor (GET /api/desktop/materials?resume=<id>).
//   state.materials   {resumes: [{id, title, editor, content}], jobs: [{id, title, data}]}
//                     answered as they stand, so a test can put any shape there
//   state.resumeContents  {"<id>": content} of the editor resumes; a missing id answers 404
// The raw target of each request is in the log, so a test sees how the id was escaped.
import { failure, requireToken } from "../support.mjs";

export function initialState() {
  return {
    materials: {
      resumes: [
        { id: "r-1", title: "Backend resume", editor: false, content: "Five years of Go and Postgres." },
        { id: "r-2", title: "Editor resume", editor: true, content: "" },
      ],
      jobs: [
        {
          id: "j-1",
          title: "Platform team",
          data: { role: "Platform engineer", seniority: "Senior", jobDescription: "Own the deploy pipeline." },
        },
      ],
    },
    resumeContents: { "r-2": "Written in the web editor: Kubernetes, Terraform." },
  };
}

export const routes = [
  {
    method: "GET",
    path: "/api/desktop/materials",
    handle: (request, state, service) => {
      const denied = requireToken(request, service);
      if (denied) return denied;
      if (!request.query.has("resume")) return { status: 200, body: state.materials };
      const id = request.query.get("resume");
      const contents = state.resumeContents ?? {};
      if (!Object.hasOwn(contents, id)) return failure(404, "resume not found");
      return { status: 200, body: { content: contents[id] } };
    },
  },
];
