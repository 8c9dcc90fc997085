import {
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type ReactNode,
} from 'react';
import type { Element } from 'hast';
import { codeBlockKey, codeText, isCodeCollapsed, setCodeCollapsed, storedCode, type StoredCode } from './code-pieces';
import { copyToClipboard, invokeHost, isInApp, useCodeFont } from './env';
import { MermaidDiagram } from './mermaid-diagram';
import { ChatKindContext } from './render-context';
import { canWatchSize, watchSize } from './size-watch';

const EXPANDABLE_HEIGHT = 80;
const COPIED_MS = 2000;

interface CodeProps {
  node?: Element;
  inline?: boolean;
  className?: string;
  children?: ReactNode;
}

function useFontStyle(): CSSProperties {
  const { fontFamily, fontSize } = useCodeFont();
  return { fontFamily: fontFamily || 'inherit', fontSize };
}

function CompactCode({ codeRef, children }: { codeRef?: React.Ref<HTMLElement>; children: ReactNode }) {
  return (
    <span className="code-container code-compact">
      <code ref={codeRef} style={useFontStyle()}>
        {children}
      </code>
    </span>
  );
}

function readStoredText(fileId: string, ctype: string): Promise<string> {
  return invokeHost<string>('read_file', { sessionid: fileId, subdir: ctype });
}

/** Copies a block's text; resolves true when the copy was done (the indication shows). */
async function copyCode(pieces: Element['children'], stored: StoredCode | null, ctype: string): Promise<boolean> {
  if (stored) {
    let text = stored.preview;
    if (isInApp()) {
      try {
        text = (await readStoredText(stored.fileId, ctype)) || stored.preview;
      } catch (error) {
        console.error('错误:', error);
        return false;
      }
    }
    await copyToClipboard(text);
    return true;
  }
  const text = codeText(pieces);
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'text/plain': new Blob([text], { type: 'text/plain' }) })]);
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return false;
    }
  }
  return true;
}

function useCopiedIndication(): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = () => {
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return [copied, show];
}

/** Text shown in place of a stored block's content: the preview, then the stored text once read. */
function useStoredText(stored: StoredCode | null, collapsed: boolean): string | null {
  const [loaded, setLoaded] = useState<{ fileId: string; text: string } | null>(null);
  const fileId = stored?.fileId;
  const ctype = useContext(ChatKindContext);
  useEffect(() => {
    setLoaded(null);
    if (!fileId || collapsed || !isInApp()) return;
    let live = true;
    readStoredText(fileId, ctype)
      .then((text) => {
        if (live && text) setLoaded({ fileId, text });
      })
      .catch((error: unknown) => console.error('错误:', error));
    return () => {
      live = false;
    };
  }, [fileId, collapsed, ctype]);
  if (!stored) return null;
  if (collapsed) return stored.preview + ' ';
  return loaded?.fileId === stored.fileId ? loaded.text : stored.preview + '... ';
}

function ExpandableCode({
  pieces,
  stored,
  codeRef,
  children,
}: {
  pieces: Element['children'];
  stored: StoredCode | null;
  codeRef: React.RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  const blockKey = useMemo(() => codeBlockKey(pieces), [pieces]);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const collapsed = isCodeCollapsed(blockKey);
  const shown = useStoredText(stored, collapsed);
  const [copied, showCopied] = useCopiedIndication();
  const scrollRef = useRef<HTMLDivElement>(null);
  const fontStyle = useFontStyle();
  const ctype = useContext(ChatKindContext);

  // A block that collapses shows its first lines. One that mounts collapsed is at its top already; writing
  // its scroll offset would force a layout of the whole page at every mount.
  const wasCollapsed = useRef(collapsed);
  useEffect(() => {
    if (collapsed && !wasCollapsed.current && scrollRef.current) scrollRef.current.scrollTop = 0;
    wasCollapsed.current = collapsed;
  }, [collapsed]);

  const onCopy = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    void copyCode(pieces, stored, ctype).then((done) => done && showCopied());
  };
  const onToggle = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    setCodeCollapsed(blockKey, !collapsed);
    redraw();
  };

  return (
    <div className="code-block">
      <div ref={scrollRef} className={`code-container code-scroll ${collapsed ? 'collapsed' : 'expanded'}`}>
        <code ref={codeRef} style={fontStyle}>
          {shown ?? children}
        </code>
        <div className="code-toggle-bar">
          <button type="button" className="code-glass-btn code-toggle-btn" onClick={onToggle}>
            {collapsed ? '↓ 展开' : '↑ 收起'}
          </button>
        </div>
      </div>
      <button type="button" className={`code-glass-btn code-copy-btn${copied ? ' copied' : ''}`} onClick={onCopy}>
        {copied ? '✓ 已复制' : '📋 复制'}
      </button>
    </div>
  );
}

function CodeBlock({ pieces, children }: { pieces: Element['children']; children: ReactNode }) {
  const stored = useMemo(() => storedCode(pieces), [pieces]);
  const codeRef = useRef<HTMLElement>(null);
  const [tall, setTall] = useState(false);

  // 80px of content or more makes the block expandable. The height is read when the browser has laid the
  // block out for its next frame: reading it at commit would force a layout of the whole page at every
  // update of a streaming reply. Observed from commit, so the switch lands in the same frame.
  useLayoutEffect(() => {
    const code = codeRef.current;
    if (stored || !code) return;
    const measure = () => setTall(code.scrollHeight >= EXPANDABLE_HEIGHT);
    if (!canWatchSize()) return measure();
    return watchSize(code, measure);
  }, [stored, tall]);

  if (stored || tall) {
    return (
      <ExpandableCode pieces={pieces} stored={stored} codeRef={codeRef}>
        {children}
      </ExpandableCode>
    );
  }
  return <CompactCode codeRef={codeRef}>{children}</CompactCode>;
}

function isDiagram(node: Element): boolean {
  const classes = node.properties?.className;
  return Array.isArray(classes) && classes.includes('language-mermaid');
}

/** The pipeline's code renderer, for inline code and code blocks alike. */
export function CodeRenderer({ node, inline, children }: CodeProps) {
  // Inline code is never measured: an inline box reports no scroll height.
  if (inline || !node) return <CompactCode>{children}</CompactCode>;
  const block = <CodeBlock pieces={node.children}>{children}</CodeBlock>;
  if (isDiagram(node)) return <MermaidDiagram source={codeText(node.children)} fallback={block} />;
  return block;
}
