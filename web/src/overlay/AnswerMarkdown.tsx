// The answer as Markdown (react-markdown with GitHub extensions), fit for a streamed text:
// the text is taken over at most once per frame, finished blocks render once, only the
// unfinished tail renders again. Links never navigate the window: absolute http, https and
// mailto links open in the system's handler, other links and all images show as their text,
// raw HTML shows as text. A text the renderer cannot handle shows as plain text.
import {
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
import { MarkdownSplitter, type MarkdownPieces as MarkdownPiecesValue } from "./markdownPieces";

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

/** The pieces one after another, joined by a line break as the renderer joins blocks. */
export function MarkdownPieces({ pieces }: { pieces: MarkdownPiecesValue }) {
  const all = pieces.tail ? [...pieces.done, pieces.tail] : pieces.done;
  return (
    <>
      {all.map((source, index) => (
        <Fragment key={index}>
          {index > 0 ? "\n" : null}
          <MarkdownPiece source={source} />
        </Fragment>
      ))}
    </>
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
  /** Called after every commit of new Markdown (the scroll box follows the bottom then). */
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
