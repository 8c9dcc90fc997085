import {
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ComponentPropsWithoutRef,
  type ReactElement,
} from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkBreaks from 'remark-breaks';
import rehypeHighlight from 'rehype-highlight';
import { transformLinkUri } from './links';
import { splitAtRules } from './chunks';
import {
  drawLater,
  dropWhenFar,
  eagerPieces,
  estimatedLines,
  groupPieces,
  LONG_TEXT_CHARS,
  PaintOrderContext,
  restoreScrollPosition,
} from './deferred';
import { readMarks } from '@/client/reply-marks';
import { MarkdownLink, OutsideLink } from './action-link';
import { OUTSIDE_LINK_TAG, remarkOutsideLinks } from './outside-links';
import { MarkdownImage } from './media';
import { CodeRenderer } from './code-block';
import { DRAWN_MATH_TAG, KATEX_LIMITS, rehypeTimedMath } from './math-bound';
import { remarkLoneDisplayMath } from './lone-display-math';
import { canWatchSize, watchSize } from './size-watch';

// react-markdown 8 types refer to the global JSX namespace, which React 19 no longer declares.
declare global {
  namespace JSX {
    interface IntrinsicElements extends React.JSX.IntrinsicElements {}
  }
}

const remarkPlugins = [remarkGfm, remarkMath, remarkLoneDisplayMath, remarkBreaks];

/**
 * lowlight always brings its "common" grammars; php-template and python-repl
 * are among them but not among the languages we highlight.
 */
/**
 * Replies write Chinese words inside formulas (\\text{…} and plain); KaTeX
 * renders them fine but would warn about each one on every render.
 */
const katexOptions = {
  ...KATEX_LIMITS,
  strict: (code: string) => (code === 'unicodeTextInMathMode' || code === 'unknownSymbol' ? 'ignore' : 'warn'),
};

const rehypePlugins = [
  [rehypeTimedMath, { katex: katexOptions }],
  [rehypeHighlight, { detect: false, ignoreMissing: true, plainText: ['php-template', 'python-repl'] }],
] as NonNullable<ComponentPropsWithoutRef<typeof ReactMarkdown>['rehypePlugins']>;

function Paragraph({ node: _node, ...props }: ComponentPropsWithoutRef<'p'> & { node?: unknown }) {
  return <p dir="auto" {...props} />;
}

/** A formula KaTeX drew (see math-bound.ts): its wrapper, with KaTeX's markup as the wrapper's HTML. */
function DrawnMath({ className, html }: { className?: string; html?: string }) {
  const markup = { __html: html ?? '' };
  return className?.split(' ').includes('math-display') ? (
    <div className={className} dangerouslySetInnerHTML={markup} />
  ) : (
    <span className={className} dangerouslySetInnerHTML={markup} />
  );
}

const components = {
  p: Paragraph,
  a: MarkdownLink,
  img: MarkdownImage,
  code: CodeRenderer,
  [DRAWN_MATH_TAG]: DrawnMath,
  [OUTSIDE_LINK_TAG]: OutsideLink,
} as Components;

/**
 * Parsed pieces by their text, shared by every renderer on the page: a reply that is drawn again (its chat
 * opened again, its stream ended) reuses the pieces it had. The parse of a piece depends on nothing but its
 * text, as the element renderers read the message's handlers from context when they are drawn.
 */
const parsedPieces = new Map<string, ReactElement>();
/**
 * Characters of text whose parsed pieces are kept: a long reply or a page of ordinary ones. The pieces hold
 * their syntax trees too, a few hundred bytes per character, and a full cache stays for the page's life: over
 * a day of turns 400 000 characters kept the web process about 20 MB fuller than this.
 */
const PARSED_PIECES_CHARS = 100_000;
let parsedPiecesChars = 0;

/** A piece's marks of outside text are read here, and the parse of the text without them knows its spans. */
function parse(piece: string): ReactElement {
  const { text, outside } = readMarks(piece);
  const plugins = outside.length === 0 ? remarkPlugins : [...remarkPlugins, [remarkOutsideLinks, outside]];
  return ReactMarkdown({
    children: text,
    remarkPlugins: plugins as NonNullable<ComponentPropsWithoutRef<typeof ReactMarkdown>['remarkPlugins']>,
    rehypePlugins,
    components,
    transformLinkUri,
  }) as ReactElement;
}

function parsedPiece(text: string): ReactElement {
  const kept = parsedPieces.get(text);
  if (kept) {
    // Most recently used last: the oldest go first when the cache is full.
    parsedPieces.delete(text);
    parsedPieces.set(text, kept);
    return kept;
  }
  const parsed = parse(text);
  parsedPieces.set(text, parsed);
  parsedPiecesChars += text.length;
  for (const [oldest] of parsedPieces) {
    if (parsedPiecesChars <= PARSED_PIECES_CHARS || oldest === text) break;
    parsedPieces.delete(oldest);
    parsedPiecesChars -= oldest.length;
  }
  return parsed;
}

/**
 * One piece of text through the Markdown pipeline; parsed again only when its text changes. A piece that is
 * still growing (the last of a streaming text) is not kept: each of its versions is seen once.
 */
export const MarkdownChunk = memo(function MarkdownChunk({ text, growing = false }: { text: string; growing?: boolean }) {
  return growing ? parse(text) : parsedPiece(text);
});

/**
 * One piece of a text of several, in a box of its own. Once the browser has laid the piece out, the box may
 * be skipped while it is off screen: no style, layout, painting or hit testing for it (see renderer.css), with
 * the height it had standing in. A long reply that grows, or that lies under a moving pointer, then costs
 * about what its visible part does. Memoised on its text: a text that gains a piece leaves the others be.
 */
const PieceBox = memo(function PieceBox({ text, growing = false }: { text: string; growing?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = box.current;
    if (height !== null || !element || !canWatchSize()) return;
    return watchSize(element, (entry) => {
      const laidOut = entry.borderBoxSize[0]?.blockSize ?? 0;
      if (laidOut > 0) setHeight(laidOut);
    });
  }, [height]);
  return (
    <div
      ref={box}
      className={height === null ? 'markdown-piece' : 'markdown-piece skippable'}
      style={height === null ? undefined : { containIntrinsicBlockSize: `auto ${height}px` }}
    >
      <MarkdownChunk text={text} growing={growing} />
    </div>
  );
});

/** What a stand-in holds: its pieces' text as it reads, so that searching the page finds it before it is drawn. */
function standInText(texts: readonly string[]): string {
  return texts.map((text) => readMarks(text).text).join('');
}

interface LaterRunProps {
  first: number;
  texts: string[];
  fromEnd: boolean;
  /** Part of a very long text: drawn only near the screen, and back to a stand-in when far from it. */
  nearOnly: boolean;
}

/**
 * A run of pieces drawn later: a block of about their height holding their plain text (hidden) until it nears
 * the screen or the page is idle, then each piece in its own box. In a very long text the drawn run becomes a
 * stand-in again, of the height it had, once it is far from the screen.
 */
const LaterRun = memo(function LaterRun({ first, texts, fromEnd, nearOnly }: LaterRunProps) {
  const [shown, setShown] = useState(false);
  const [drawnHeight, setDrawnHeight] = useState<number | null>(null);
  const standIn = useRef<HTMLDivElement>(null);
  const drawn = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (shown || !standIn.current) return;
    const chars = texts.reduce((sum, text) => sum + text.length, 0);
    return drawLater(standIn.current, chars, { fromEnd, inIdleTime: !nearOnly }, () => setShown(true));
  }, [shown, texts, fromEnd, nearOnly]);
  useEffect(() => {
    const element = drawn.current;
    if (!shown || !nearOnly || !element) return;
    return dropWhenFar(element, () => {
      setDrawnHeight(element.getBoundingClientRect().height);
      setShown(false);
    });
  }, [shown, nearOnly]);
  useLayoutEffect(restoreScrollPosition, [shown]);
  if (!shown) {
    const height = drawnHeight === null ? `${texts.reduce((sum, text) => sum + estimatedLines(text), 0) * 1.5}em` : `${drawnHeight}px`;
    return (
      <div className="markdown-piece">
        <div ref={standIn} className="markdown-later" style={{ height }}>
          {standInText(texts)}
        </div>
      </div>
    );
  }
  const pieces = texts.map((text, index) => <PieceBox key={first + index} text={text} />);
  return nearOnly ? (
    <div ref={drawn} className="markdown-run">
      {pieces}
    </div>
  ) : (
    pieces
  );
});

/**
 * One text part: its pieces between "---" lines are parsed and kept independently; the pieces away from the
 * end that is seen first are drawn later (see deferred.ts).
 */
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  const order = useContext(PaintOrderContext);
  const chunks = useMemo(() => splitAtRules(text), [text]);
  const groups = useMemo(
    () => groupPieces(chunks, eagerPieces(chunks, order, (piece) => parsedPieces.has(piece))),
    [chunks, order],
  );
  // A finished text of one piece needs no box. A text still arriving ("all") keeps its first piece in one from
  // the start: when a second piece begins, the first stays where it is instead of being built again in a box.
  if (chunks.length === 1 && order !== 'all') return <MarkdownChunk text={text} />;
  return groups.map((group) =>
    group.eager ? (
      <PieceBox key={group.first} text={group.texts[0]} growing={order === 'all' && group.first === chunks.length - 1} />
    ) : (
      <LaterRun
        key={`later-${group.first}`}
        first={group.first}
        texts={group.texts}
        fromEnd={order === 'end'}
        nearOnly={text.length > LONG_TEXT_CHARS}
      />
    ),
  );
});
