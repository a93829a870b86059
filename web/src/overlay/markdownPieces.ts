// Splits a streamed Markdown answer into finished top-level blocks and the unfinished tail,
// so that each finished block is parsed and rendered once and only the tail again as text
// arrives. Rendering the pieces one after another (joined by a line break, as the renderer
// joins top-level blocks) gives exactly the render of the whole document:
// - a top-level block followed by another one that starts on a complete line is closed for
//   good: later lines cannot reach back into it (block parsing is line by line);
// - except after an indented code block: the parser reads whatever follows one as if it
//   interrupted a paragraph (a list must then start at 1 and hold something), so such a
//   block stays in one piece with the code before it;
// - a piece is cut at the start of its first line, so its indentation stays;
// - link reference definitions and footnotes act across the whole document: once one shows
//   up (or a last, unfinished line may be starting one) the whole document is rendered as
//   one piece.
// Only the complete lines after the last finished block are parsed, and only when a new
// line has arrived.
import type { List, Root, RootContent } from "mdast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

/** A finished list whose items were finished one by one. */
export interface ListPiece {
  ordered: boolean;
  /** The number of the first item of an ordered list. */
  start: number | null;
  items: readonly string[];
}

/** A finished block: its source, or a list by its items. */
export type DonePiece = string | ListPiece;

export interface OpenList extends ListPiece {
  /** Sources of the items in the tail (the last one unfinished). */
  tailItems: readonly string[];
  /** Whatever follows the list in the tail. */
  after: string;
}

export interface MarkdownPieces {
  /** Finished blocks, each rendered on its own. */
  done: readonly DonePiece[];
  /** The unfinished rest (rendered again on every change). */
  tail: string;
  /** True when the document must be rendered as one piece (`tail` holds all of it). */
  whole: boolean;
  /** When the tail is a fenced code block still open: its language and text, unparsed. */
  tailCode?: OpenCodeBlock;
  /** When the tail continues a loose list: the list, its finished items and the rest. */
  openList?: OpenList;
}

export interface OpenCodeBlock {
  lang: string | null;
  value: string;
}

const OPENING_FENCE = /^(`{3,}|~{3,})([^\n]*)$/;

/**
 * The tail as an open fenced code block, read without the parser (a long code block would
 * otherwise be parsed again at every frame); null when the tail is anything else or when
 * only the parser can read it (an indented fence, escapes or references in the info string).
 */
export function openCodeBlock(tail: string): OpenCodeBlock | null {
  const firstBreak = tail.indexOf("\n");
  const opener = OPENING_FENCE.exec(firstBreak < 0 ? tail : tail.slice(0, firstBreak));
  if (!opener) return null;
  const [, fence, infoText] = opener;
  const info = infoText.trim();
  if (/[\\&]/.test(info) || (fence[0] === "`" && info.includes("`"))) return null;
  const content = firstBreak < 0 ? "" : tail.slice(firstBreak + 1);
  const closing = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}[ \\t]*$`, "m");
  if (closing.test(content)) return null;
  return { lang: info ? info.split(/\s+/)[0] : null, value: content.endsWith("\n") ? content.slice(0, -1) : content };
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

/** A tail this long is parsed at new lines without a blank one, growing by half each time. */
const LONG_TAIL = 1500;

function lineStart(text: string, offset: number): number {
  return text.lastIndexOf("\n", offset - 1) + 1;
}

const startOf = (node: { position?: { start: { offset?: number } } }) => node.position?.start.offset ?? 0;

/** A list whose items can be finished one by one: loose (so it stays loose) and without tasks. */
function splittableList(node: RootContent | undefined): node is List {
  if (!node || node.type !== "list" || !node.spread) return false;
  return node.children.every((item) => item.checked === null || item.checked === undefined);
}

/** The sources of a list's items in `source`, each from the start of its first line. */
function itemSources(source: string, list: List, end: number): string[] {
  const starts = list.children.map((item) => lineStart(source, startOf(item)));
  return starts.map((start, index) => source.slice(start, index + 1 < starts.length ? starts[index + 1] : end));
}

const FENCE_LINE = /^ {0,3}(`{3}|~{3})/;

/** A code block made by indentation (not by a fence) whose first line starts at `from` in `source`. */
function isIndentedCode(node: RootContent, source: string, from: number): boolean {
  return node.type === "code" && !FENCE_LINE.test(source.slice(from, from + 6));
}

const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const ITEM_MARKER = /^( {0,3})([-+*]|\d{1,9}[.)])( {1,4}(?=\S)|$)/;

/** The kind of list a line's marker belongs to ("-", "+", "*", "." or ")"), and its content column. */
function itemMarker(line: string): { kind: string; content: number } | null {
  // A thematic break wins over a list item.
  if (THEMATIC_BREAK.test(line)) return null;
  const marker = ITEM_MARKER.exec(line);
  // An item that starts blank is left to the parser.
  if (!marker || marker[3] === "") return null;
  const symbol = marker[2];
  return { kind: /\d/.test(symbol[0]) ? symbol[symbol.length - 1] : symbol, content: marker[0].length };
}

/**
 * The items of `source` when it is surely a run of items of one list of `kind`: each item
 * opens with a marker of that kind and every other line is blank or indented at least to
 * its item's content, so nothing can end the list. Null when only the parser can tell.
 */
function plainItems(source: string, kind: string | null): string[] | null {
  if (kind === null) return null;
  const items: string[] = [];
  let itemStart = 0;
  let content = -1;
  let offset = 0;
  for (const line of source.split("\n")) {
    const lineStart = offset;
    offset += line.length + 1;
    if (content >= 0 && line.trim() === "") continue;
    if (line.includes("\t")) return null;
    if (content >= 0 && line.length - line.trimStart().length >= content) continue;
    const marker = itemMarker(line);
    if (!marker || marker.kind !== kind) return null;
    if (content >= 0) items.push(source.slice(itemStart, lineStart));
    itemStart = lineStart;
    content = marker.content;
  }
  items.push(source.slice(itemStart));
  return items;
}

interface OpenListState {
  /** The marker kind of its items, when known. */
  kind: string | null;
  ordered: boolean;
  start: number | null;
  items: string[];
  /** Offset of the list's first line in the text. */
  from: number;
}

export class MarkdownSplitter {
  #text = "";
  #done: DonePiece[] = [];
  /** Where the unfinished rest begins. */
  #tailStart = 0;
  /** Up to here (exclusive) the complete lines have been looked at. */
  #scanned = 0;
  /** A region without a blank line is parsed again once it is this long. */
  #nextLongParse = LONG_TAIL;
  #whole = false;
  #list: OpenListState | null = null;

  /** The pieces of `text`; a text that does not continue the previous one starts afresh. */
  update(text: string): MarkdownPieces {
    if (!text.startsWith(this.#text)) this.reset();
    this.#text = text;
    if (!this.#whole) this.#advance();
    return this.pieces();
  }

  pieces(): MarkdownPieces {
    // The text after the parsed lines (at least the unfinished last line) may be starting a
    // definition.
    const unparsed = this.#text.slice(Math.max(this.#scanned, this.#tailStart));
    if (this.#whole || unparsed.includes("]:")) return { done: [], tail: this.#text, whole: true };
    const tail = this.#text.slice(this.#tailStart);
    if (this.#list) {
      const open = this.#openList(tail);
      if (open) return { done: this.#done.slice(), tail, whole: false, openList: open };
      // The list cannot go on by items (a task item showed up): all of it is the tail.
      return { done: this.#done.slice(), tail: this.#text.slice(this.#list.from), whole: false };
    }
    const code = openCodeBlock(tail);
    const done = this.#done.slice();
    return code ? { done, tail, whole: false, tailCode: code } : { done, tail, whole: false };
  }

  reset(): void {
    this.#text = "";
    this.#done = [];
    this.#tailStart = 0;
    this.#scanned = 0;
    this.#nextLongParse = LONG_TAIL;
    this.#whole = false;
    this.#list = null;
  }

  /** The open list with the tail's items; the tail (small) is parsed unless it is plainly items. */
  #openList(tail: string): OpenList | null {
    const list = this.#list!;
    const plain = plainItems(tail, list.kind);
    if (plain) {
      return { ordered: list.ordered, start: list.start, items: list.items.slice(), tailItems: plain, after: "" };
    }
    const nodes = parseMarkdown(tail).children;
    const first = nodes[0];
    if (first?.type !== "list" || !splittableList({ ...first, spread: true } as List)) return null;
    const end = nodes.length > 1 ? lineStart(tail, startOf(nodes[1])) : tail.length;
    return {
      ordered: list.ordered,
      start: list.start,
      items: list.items.slice(),
      tailItems: itemSources(tail, first, end),
      after: tail.slice(end),
    };
  }

  #advance(): void {
    const text = this.#text;
    const complete = text.lastIndexOf("\n") + 1;
    if (complete <= this.#scanned || complete <= this.#tailStart) return;
    // Parsing has a fixed cost, so the tail is looked at when a blank line arrives (where
    // blocks usually end) or once it has grown long; finishing a block later is never wrong.
    const fresh = text.slice(Math.max(this.#scanned - 1, this.#tailStart), complete);
    const length = complete - this.#tailStart;
    if (!/\n[ \t]*\n/.test(fresh) && !fresh.includes("]:") && length < this.#nextLongParse) return;
    this.#scanned = complete;
    this.#nextLongParse = Math.max(LONG_TAIL, Math.ceil(length * 1.5));
    const region = text.slice(this.#tailStart, complete);
    const tree = parseMarkdown(region);
    if (hasGlobalReferences(tree.children)) {
      this.#whole = true;
      this.#done = [];
      this.#list = null;
      return;
    }
    let nodes = tree.children;
    if (this.#list) {
      const first = nodes[0];
      if (first?.type !== "list" || !splittableList({ ...first, spread: true } as List)) {
        // Back to the whole list as one block.
        this.#tailStart = this.#list.from;
        this.#list = null;
        this.#scanned = this.#tailStart;
        this.#nextLongParse = LONG_TAIL;
        return;
      }
      const end = nodes.length > 1 ? lineStart(region, startOf(nodes[1])) : region.length;
      const items = itemSources(region, first, end);
      if (nodes.length === 1) {
        this.#list.items.push(...items.slice(0, -1));
        this.#tailStart += lineStart(region, startOf(first.children[first.children.length - 1]));
        return;
      }
      // The list ended: it is finished with all its items.
      const { ordered, start } = this.#list;
      this.#done.push({ ordered, start, items: [...this.#list.items, ...items] });
      this.#list = null;
      nodes = nodes.slice(1);
    }
    // Every block but the last is finished; each piece runs to the line of the next block
    // that does not follow an indented code block.
    const starts = nodes.map((node) => lineStart(region, startOf(node)));
    const cuts = starts.filter((_, index) => index === 0 || !isIndentedCode(nodes[index - 1], region, starts[index - 1]));
    for (let index = 0; index < cuts.length - 1; index += 1) {
      this.#done.push(region.slice(cuts[index], cuts[index + 1]));
    }
    // Text before the first block (blank lines) belongs to no block and renders as nothing.
    const last = nodes[nodes.length - 1];
    if (!last) return;
    const regionStart = this.#tailStart;
    const tailFrom = cuts[cuts.length - 1];
    this.#tailStart = regionStart + tailFrom;
    if (tailFrom === starts[nodes.length - 1] && splittableList(last) && last.children.length >= 2) {
      // A loose list: its items finish one by one.
      const items = itemSources(region, last, region.length);
      this.#list = {
        kind: itemMarker(items[0])?.kind ?? null,
        ordered: Boolean(last.ordered),
        start: last.ordered ? (last.start ?? 1) : null,
        items: items.slice(0, -1),
        from: this.#tailStart,
      };
      this.#tailStart = regionStart + lineStart(region, startOf(last.children[last.children.length - 1]));
    }
  }
}
