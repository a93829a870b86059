// Splits a streamed Markdown answer into finished top-level blocks and the unfinished tail,
// so that each finished block is parsed and rendered once and only the tail again as text
// arrives. Rendering the pieces one after another (joined by a line break, as the renderer
// joins top-level blocks) gives exactly the render of the whole document:
// - a top-level block followed by another one that starts on a complete line is closed for
//   good: later lines cannot reach back into it (block parsing is line by line);
// - a piece is cut at the start of its first line, so its indentation stays;
// - link reference definitions and footnotes act across the whole document: once one shows
//   up (or a last, unfinished line may be starting one) the whole document is rendered as
//   one piece.
// Only the complete lines after the last finished block are parsed, and only when a new
// line has arrived.
import type { Root, RootContent } from "mdast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

export interface MarkdownPieces {
  /** Finished blocks, each rendered on its own. */
  done: readonly string[];
  /** The unfinished rest (rendered again on every change). */
  tail: string;
  /** True when the document must be rendered as one piece (`tail` holds all of it). */
  whole: boolean;
}

const parser = unified().use(remarkParse).use(remarkGfm);

/** Parses Markdown the way the answer renderer does (CommonMark with GitHub extensions). */
export function parseMarkdown(text: string): Root {
  return parser.parse(text) as Root;
}

function hasGlobalReferences(nodes: readonly RootContent[]): boolean {
  const stack: unknown[] = [...nodes];
  while (stack.length > 0) {
    const node = stack.pop() as { type: string; children?: unknown[] };
    if (node.type === "definition" || node.type === "footnoteDefinition") return true;
    if (node.children) for (const child of node.children) stack.push(child);
  }
  return false;
}

function lineStart(text: string, offset: number): number {
  return text.lastIndexOf("\n", offset - 1) + 1;
}

export class MarkdownSplitter {
  #text = "";
  #done: string[] = [];
  /** Where the unfinished rest begins. */
  #tailStart = 0;
  /** Up to here (exclusive) the complete lines have been looked at. */
  #scanned = 0;
  #whole = false;

  /** The pieces of `text`; a text that does not continue the previous one starts afresh. */
  update(text: string): MarkdownPieces {
    if (!text.startsWith(this.#text)) this.reset();
    this.#text = text;
    if (!this.#whole) this.#advance();
    return this.pieces();
  }

  pieces(): MarkdownPieces {
    // The unfinished last line is not parsed here; it may be starting a definition.
    const partial = this.#text.slice(this.#text.lastIndexOf("\n") + 1);
    if (this.#whole || partial.includes("]:")) return { done: [], tail: this.#text, whole: true };
    return { done: this.#done, tail: this.#text.slice(this.#tailStart), whole: false };
  }

  reset(): void {
    this.#text = "";
    this.#done = [];
    this.#tailStart = 0;
    this.#scanned = 0;
    this.#whole = false;
  }

  #advance(): void {
    const text = this.#text;
    const complete = text.lastIndexOf("\n") + 1;
    if (complete <= this.#scanned || complete <= this.#tailStart) return;
    this.#scanned = complete;
    const region = text.slice(this.#tailStart, complete);
    const tree = parseMarkdown(region);
    if (hasGlobalReferences(tree.children)) {
      this.#whole = true;
      this.#done = [];
      return;
    }
    const nodes = tree.children;
    if (nodes.length < 2) return;
    // Every block but the last is finished; each piece runs to the line of the next block.
    const starts = nodes.map((node) => lineStart(region, node.position?.start.offset ?? 0));
    const added: string[] = [];
    for (let index = 0; index < nodes.length - 1; index += 1) {
      added.push(region.slice(starts[index], starts[index + 1]));
    }
    // Text before the first block (blank lines) belongs to no block and renders as nothing.
    this.#done = [...this.#done, ...added];
    this.#tailStart += starts[nodes.length - 1];
  }
}
