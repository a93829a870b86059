// The answer as Markdown (react-markdown with GitHub extensions), fit for a streamed text:
// the text is taken over at most once per frame, finished blocks render once, only the
// unfinished tail renders again. Links never navigate the window: absolute http, https and
// mailto links open in the system's handler, other links and all images show as their text,
// raw HTML shows as text. A text the renderer cannot handle shows as plain text.
import type { Root } from "mdast";
import {
  Children,
  Component,
  Fragment,
  memo,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
} from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openUrl } from "../platform/services";
import {
  MarkdownSplitter,
  type DonePiece,
  type ListPiece,
  type MarkdownPieces as MarkdownPiecesValue,
  type OpenCodeBlock,
} from "./markdownPieces";

const OPENABLE = new Set(["http:", "https:", "mailto:"]);

/** The URL when it is absolute http, https or mailto; else null. */
export function openableUrl(href: unknown): string | null {
  if (typeof href !== "string" || href.trim() === "") return null;
  try {
    const url = new URL(href.trim());
    return OPENABLE.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

function AnswerLink({ href, children }: { href?: string; children?: ReactNode }) {
  const url = openableUrl(href);
  if (!url) return <span className="answer-link-text">{children}</span>;
  const open = (event: MouseEvent) => {
    event.preventDefault();
    if (event.type === "click") openUrl(url).catch(() => {});
  };
  return (
    <a href={url} title={url} data-mouse-interactive="true" onClick={open} onAuxClick={open}>
      {children}
    </a>
  );
}

const COMPONENTS: Components = {
  a: ({ href, children }) => <AnswerLink href={href}>{children}</AnswerLink>,
  // Images are never fetched: a remote image could tell a server that the answer was read.
  img: ({ alt }) => (alt ? <span className="answer-image-text">{alt}</span> : null),
};

const PLUGINS = [remarkGfm];
// Links and images are judged by their components; keep the written URL for them.
const keepUrl = (url: string) => url;

/** One piece of Markdown, rendered once for a given source. */
export const MarkdownPiece = memo(function MarkdownPiece({ source }: { source: string }) {
  return (
    <Markdown remarkPlugins={PLUGINS} components={COMPONENTS} urlTransform={keepUrl}>
      {source}
    </Markdown>
  );
});

/** Marks the document's list as loose and as the one to unwrap (its items join another list). */
function itemList() {
  return (tree: Root) => {
    const first = tree.children[0];
    if (first?.type !== "list") return;
    first.spread = true;
    first.data = { ...first.data, hName: ITEM_LIST };
  };
}

const ITEM_LIST = "cvn-item-list";
const ITEM_PLUGINS = [remarkGfm, itemList];

/** The list items alone, joined by line breaks as the renderer joins a list's items. */
function ItemListItems({ children }: { children?: ReactNode }) {
  const items = Children.toArray(children).filter((child) => typeof child !== "string" || child.trim() !== "");
  return <>{items.flatMap((item, index) => (index > 0 ? ["\n", item] : [item]))}</>;
}

const ITEM_COMPONENTS = { ...COMPONENTS, [ITEM_LIST]: ItemListItems } as Components;

/** The items of a loose list in one piece of source, rendered once for it. */
const ItemPiece = memo(function ItemPiece({ source }: { source: string }) {
  return (
    <Markdown remarkPlugins={ITEM_PLUGINS} components={ITEM_COMPONENTS} urlTransform={keepUrl}>
      {source}
    </Markdown>
  );
});

/** A list put together from its items, as the renderer shows the whole list. */
function ItemsList({ list, tailItems = [] }: { list: ListPiece; tailItems?: readonly string[] }) {
  const sources = [...list.items, ...tailItems];
  const children = sources.flatMap((source, index) => [
    "\n",
    <ItemPiece key={index} source={source} />,
  ]);
  children.push("\n");
  return list.ordered ? (
    <ol start={list.start !== null && list.start !== 1 ? list.start : undefined}>{children}</ol>
  ) : (
    <ul>{children}</ul>
  );
}

function DoneBlock({ piece }: { piece: DonePiece }) {
  return typeof piece === "string" ? <MarkdownPiece source={piece} /> : <ItemsList list={piece} />;
}

/** The pieces one after another, joined by a line break as the renderer joins blocks. */
export function MarkdownPieces({ pieces }: { pieces: MarkdownPiecesValue }) {
  const { done, tail, tailCode, openList } = pieces;
  const rest: ReactNode[] = [];
  if (openList) {
    rest.push(<ItemsList list={openList} tailItems={openList.tailItems} />);
    if (openList.after.trim()) rest.push(<MarkdownPiece source={openList.after} />);
  } else if (tailCode) {
    rest.push(<OpenCode code={tailCode} />);
  } else if (tail) {
    rest.push(<MarkdownPiece source={tail} />);
  }
  return (
    <>
      {[...done.map((piece) => <DoneBlock piece={piece} />), ...rest].map((element, index) => (
        <Fragment key={index}>
          {index > 0 ? "\n" : null}
          {element}
        </Fragment>
      ))}
    </>
  );
}

/** An open fenced code block, as the renderer shows one. */
function OpenCode({ code }: { code: OpenCodeBlock }) {
  return (
    <pre>
      <code className={code.lang ? `language-${code.lang}` : undefined}>{code.value ? `${code.value}\n` : ""}</code>
    </pre>
  );
}

/** Line endings as one form, so that every later text continues the earlier ones. */
export const normalizeLineEndings = (text: string) => text.replace(/\r\n?/g, "\n");

/** Renders a streamed document piece by piece; throws what the renderer throws. */
const StreamedMarkdown = memo(function StreamedMarkdown({ text, onRendered }: { text: string; onRendered?: () => void }) {
  const splitter = useRef<MarkdownSplitter | null>(null);
  splitter.current ??= new MarkdownSplitter();
  const pieces = useMemo(() => splitter.current!.update(normalizeLineEndings(text)), [text]);
  useLayoutEffect(() => {
    onRendered?.();
  });
  return <MarkdownPieces pieces={pieces} />;
});

interface BoundaryProps {
  text: string;
  children: ReactNode;
}

/**
 * Shows the text as plain, pre-wrapped text when the renderer fails (2,000 nested quotes
 * overflow its stack); tries again once the text is another answer, not a continuation.
 */
class MarkdownBoundary extends Component<BoundaryProps, { failedOn: string | null }> {
  state = { failedOn: null as string | null };

  static getDerivedStateFromError(): Partial<{ failedOn: string | null }> {
    return { failedOn: "" };
  }

  componentDidCatch(): void {
    // Remember which text failed; its continuations fail too.
    this.setState({ failedOn: this.props.text });
  }

  componentDidUpdate(previous: BoundaryProps): void {
    const failedOn = this.state.failedOn;
    if (failedOn === null || previous.text === this.props.text) return;
    if (failedOn !== "" && !this.props.text.startsWith(failedOn)) this.setState({ failedOn: null });
  }

  render() {
    if (this.state.failedOn !== null) return <div className="answer-plain">{this.props.text}</div>;
    return this.props.children;
  }
}

const nextFrame =
  typeof requestAnimationFrame === "function"
    ? (callback: () => void) => requestAnimationFrame(callback)
    : (callback: () => void) => setTimeout(callback, 16) as unknown as number;
const cancelFrame =
  typeof cancelAnimationFrame === "function" ? cancelAnimationFrame : (id: number) => clearTimeout(id);

/**
 * The text as it was at the last frame: continuations of the shown text are taken over at
 * most once per frame; any other text (a new answer, a cleared one) at once.
 */
export function useFrameText(text: string): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const frame = useRef(0);
  const immediate = text !== shown && !text.startsWith(shown);
  useLayoutEffect(() => {
    if (text === shown || immediate || frame.current) return;
    frame.current = nextFrame(() => {
      frame.current = 0;
      setShown(latest.current);
    });
  });
  useLayoutEffect(() => () => {
    if (frame.current) cancelFrame(frame.current);
  }, []);
  if (immediate) {
    // Render the new text now; React drops this render's output and renders again.
    setShown(text);
  }
  return immediate ? text : shown;
}

export interface AnswerMarkdownProps {
  text: string;
  /** Called after every commit of new Markdown, before the frame is drawn. */
  onRendered?: () => void;
}

export function AnswerMarkdown({ text, onRendered }: AnswerMarkdownProps) {
  const shown = useFrameText(text);
  return (
    <MarkdownBoundary text={shown}>
      <StreamedMarkdown text={shown} onRendered={onRendered} />
    </MarkdownBoundary>
  );
}
