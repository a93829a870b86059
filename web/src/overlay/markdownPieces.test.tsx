// The split render of a streamed answer equals the whole-document render at every step.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { MarkdownPiece, MarkdownPieces, normalizeLineEndings } from "./AnswerMarkdown";
import { MarkdownSplitter, type ListPiece } from "./markdownPieces";

const CORPUS: Record<string, string> = {
  prose: "# Title\n\nFirst paragraph with **bold** and `code`.\nSecond line, same paragraph.\n\n## Part two\n\nAnother one.\n\n---\n\nEnd.\n",
  lists:
    "Intro:\n- one\n- two\n  - nested\n    continued\n- three\n\n1. loose\n\n2. items\n\n   with a paragraph\n\n3. end\n\nAfter the list.\n\n* a\n\n+ other marker\n",
  code:
    "Text\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n~~~~\nnot ``` closed\n\n~~~~\n\n    indented code\n\n    still code\nafter\n\n```\nunclosed fence\n\ntill the end\n",
  quotes: "> quoted\nlazy line\n> more\n\n> second quote\n\n- > quote in a list\n  > continued\n\nplain\n",
  tables:
    "Before\n| a | b |\n| :- | -: |\n| 1 | 2 |\ncontinued row\n\n| x |\n|---|\n| y |\n\nafter the tables\n",
  headings: "Setext\n===\n\nSecond\n---\n\npara\n#hashtag not a heading\n# real heading\ntext\n#\n",
  html: "<!--\n\ncomment across blank lines\n\n-->\n\n<div>\n**not markdown**\n</div>\n\n<pre>\n\nkeep\n\n</pre>\n\nraw <b>inline</b> html\n",
  gfm: "- [ ] task\n- [x] done\n\n~~struck~~ and www.example.com and https://example.com/x.\n\nTrailing text",
  references: "A [link][ref] and [^1].\n\n- item\n\n[ref]: https://example.com/r\n\n[^1]: The note.\n\nAfter.\n",
  "loose lists by items":
    "1. **First.** One\n\n   more text\n\n2. Second with `code`\n   and a lazy\nline\n\n3. Third\n   - nested\n   - list\n\n   ```\n   code in item\n\n   ```\n4) other delimiter\n\n5) again\n\n- [ ] task\n\n- after task\n\n- b\n\n* new marker\n\n* x\n# heading ends it\n\n- a\n\n- b\n\n> quote\n\n10. ten\n\n11. eleven\n\ntext after\n\n1. x\n\n2.\n  two spaces\n\n3.\n   three spaces\n\n4. y\n   - deeper\n - shallow\n\n1. a\n\n2. b\n\n3.\n\n  two\n\n* a\n\n* b\n\n* c\n* * *\n\nafter\n",
  "crlf endings": "Line one\r\n\r\n- a\r\n- b\r\n\r\n```\r\ncode\r\n```\r\n\r\nend\r",
  "code tails":
    "```js title=x\nconst a = 1;\n\n  indented\n``\n````\n```\n\n~~~ py\n```\n~~~~\n\n```c\\+\nescaped info\n```\n\n ```\nindented fence\n```\n\n```\nx\n``` \n",
  "deep nesting": `${"> ".repeat(30)}deep\n\n${"  ".repeat(10)}- indented list\n\ntext\n`,
  // A line right after indented code is read as if it interrupted a paragraph.
  "after indented code: a list from 2": "    code\n2. two\n\nend",
  "after indented code: a list and a rule": "    code\n3) three\n---",
  "after indented code: a bare marker": "    code\n-",
  "after indented code: a loose list from 1": "    code\n1. a\n\n2. b\n\n3. c\n\nend",
};

const whole = (text: string) => renderToStaticMarkup(<MarkdownPiece source={text} />);
const split = (splitter: MarkdownSplitter, text: string) =>
  renderToStaticMarkup(<MarkdownPieces pieces={splitter.update(text)} />);

describe("streamed Markdown pieces", () => {
  it.each(Object.entries(CORPUS))("%s: every prefix renders as the whole document", (_name, source) => {
    const text = normalizeLineEndings(source);
    const splitter = new MarkdownSplitter();
    for (let end = 1; end <= text.length; end += 1) {
      const prefix = text.slice(0, end);
      expect(split(splitter, prefix), JSON.stringify(prefix)).toBe(whole(prefix));
    }
  }, 60_000);

  // 107 lines of 14 characters: the line after them makes the tail long enough to be parsed
  // without a blank line, so the code block would be finished right there.
  it.each([
    ["a list and a rule", "3) three\n---"],
    ["a bare marker", "-\nend"],
    ["a list from 2", "2. two\n\nend"],
  ])("after a long indented code block, %s render as the whole document", (_name, rest) => {
    const code = "    code line\n".repeat(107);
    const text = code + rest;
    const splitter = new MarkdownSplitter();
    for (let end = 1; end <= text.length; end += 1) {
      const prefix = text.slice(0, end);
      const pieces = splitter.update(prefix);
      if (end >= code.length) expect(renderToStaticMarkup(<MarkdownPieces pieces={pieces} />), JSON.stringify(rest.slice(0, end - code.length))).toBe(whole(prefix));
    }
  });

  it("finished blocks are not parsed again", () => {
    const splitter = new MarkdownSplitter();
    const blocks = Array.from({ length: 50 }, (_, index) => `Paragraph ${index} with some words.\n\n`).join("");
    for (let end = 20; end <= blocks.length; end += 20) splitter.update(blocks.slice(0, end));
    const pieces = splitter.update(blocks);
    expect(pieces.whole).toBe(false);
    expect(pieces.done).toHaveLength(49);
    expect(pieces.tail).toBe("Paragraph 49 with some words.\n\n");
  });

  it("a loose list finishes item by item", () => {
    const splitter = new MarkdownSplitter();
    const list = Array.from({ length: 30 }, (_, index) => `${index + 1}. Item ${index} with words.\n\n`).join("");
    for (let end = 20; end <= list.length; end += 20) splitter.update(list.slice(0, end));
    const pieces = splitter.update(list);
    expect(pieces.done).toEqual([]);
    expect(pieces.openList?.items).toHaveLength(29);
    expect(pieces.openList?.tailItems).toEqual(["30. Item 29 with words.\n\n"]);
    const closed = splitter.update(`${list}After.\n\nMore`);
    expect(closed.done).toEqual([{ ordered: true, start: 1, items: expect.any(Array) }]);
    expect(closed.tail).toBe("After.\n\nMore");
    expect((closed.done[0] as ListPiece).items).toHaveLength(30);
  });

  it("an open code block is read without the parser", () => {
    const splitter = new MarkdownSplitter();
    const pieces = splitter.update("Intro\n\n```ts\nconst a = 1;\n\nconst b");
    expect(pieces.tailCode).toEqual({ lang: "ts", value: "const a = 1;\n\nconst b" });
    expect(splitter.update("Intro\n\n```ts\nconst a = 1;\n```").tailCode).toBeUndefined();
  });

  it("a definition anywhere renders the whole document as one piece", () => {
    const splitter = new MarkdownSplitter();
    splitter.update("para one\n\npara two\n\n");
    expect(splitter.update("para one\n\npara two\n\n[x]: /y\n").whole).toBe(true);
  });

  it("a text that does not continue the previous one starts afresh", () => {
    const splitter = new MarkdownSplitter();
    splitter.update("# a\n\nb\n\nc");
    const pieces = splitter.update("# new\n\nanswer");
    expect([...pieces.done, pieces.tail].join("")).toBe("# new\n\nanswer");
  });
});
