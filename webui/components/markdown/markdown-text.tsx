import { memo, useMemo, type ComponentPropsWithoutRef } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkBreaks from 'remark-breaks';
import rehypeKatex from 'rehype-katex';
import rehypeHighlight from 'rehype-highlight';
import { transformLinkUri } from './links';
import { splitAtRules } from './chunks';
import { MarkdownLink } from './action-link';
import { MarkdownImage } from './media';
import { CodeRenderer } from './code-block';
import { KATEX_LIMITS, rehypeMathBound } from './math-bound';

// react-markdown 8 types refer to the global JSX namespace, which React 19 no longer declares.
declare global {
  namespace JSX {
    interface IntrinsicElements extends React.JSX.IntrinsicElements {}
  }
}

const remarkPlugins = [remarkGfm, remarkMath, remarkBreaks];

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
  rehypeMathBound,
  [rehypeKatex, katexOptions],
  [rehypeHighlight, { detect: false, ignoreMissing: true, plainText: ['php-template', 'python-repl'] }],
] as NonNullable<ComponentPropsWithoutRef<typeof ReactMarkdown>['rehypePlugins']>;

function Paragraph({ node: _node, ...props }: ComponentPropsWithoutRef<'p'> & { node?: unknown }) {
  return <p dir="auto" {...props} />;
}

const components: Components = {
  p: Paragraph,
  a: MarkdownLink,
  img: MarkdownImage,
  code: CodeRenderer,
};

/** One piece of text through the Markdown pipeline; parsed again only when its text changes. */
export const MarkdownChunk = memo(function MarkdownChunk({ text }: { text: string }) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={components}
      transformLinkUri={transformLinkUri}
    >
      {text}
    </ReactMarkdown>
  );
});

/** One text part: its pieces between "---" lines are parsed and kept independently. */
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  const chunks = useMemo(() => splitAtRules(text), [text]);
  return chunks.map((chunk, index) => <MarkdownChunk key={index} text={chunk} />);
});
