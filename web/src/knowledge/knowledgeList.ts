// The knowledge page's list without its component: search, the saved document at the head
// and the short view of each entry.
import type { KnowledgeDocument } from "./importRules";

export const EXCERPT_CHARACTERS = 120;

/** Case-insensitive search over the title, a space and the content, so a match may span both. */
export function matchesSearch(document: KnowledgeDocument, search: string): boolean {
  return `${document.title} ${document.content}`.toLowerCase().includes(search.toLowerCase());
}

/** The list with a saved document at its head, replacing the entry with the same id. */
export function withSavedFirst(documents: readonly KnowledgeDocument[], saved: KnowledgeDocument): KnowledgeDocument[] {
  return [saved, ...documents.filter((document) => document.id !== saved.id)];
}

export function excerpt(content: string): string {
  return content.slice(0, EXCERPT_CHARACTERS);
}
