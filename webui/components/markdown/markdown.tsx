import { memo, useMemo, type MouseEventHandler } from 'react';
import { ThreeDots } from '@/components/ui/loading-screen';
import type { ActionHandlers } from './actions';
import { markedReply } from '@/client/reply-marks';
import { parseFolds } from './fold';
import { PartList } from './fold-section';
import { RenderContext } from './render-context';
import { PaintOrderContext, type PaintOrder } from './deferred';
import { MessageKeyContext } from './media';

export interface MarkdownContentProps extends ActionHandlers {
  content: string;
  /** True while the text is still arriving. The renderer's interface spells it `steaming`: a fixed name, not a typo. */
  steaming?: boolean;
  /**
   * The text is a reply of the agent server, whose marks say which spans are outside text (see
   * client/reply-marks.ts); a reply stored before it marked them counts as outside text whole.
   */
  reply?: boolean;
  /**
   * The end of a long finished text that the reader sees first, drawn at once; the rest is drawn as it nears
   * the screen or when the page is idle. "all" (and any text still arriving) is drawn whole at once.
   */
  shownFrom?: PaintOrder;
}

export interface MarkdownProps extends MarkdownContentProps {
  loading?: boolean;
  fontSize?: number;
  fontFamily?: string;
  /** Identity of the rendered text: a new value discards the inner renderer and its state. */
  keyid?: string;
  onContextMenu?: MouseEventHandler<HTMLDivElement>;
  onDoubleClickCapture?: MouseEventHandler<HTMLDivElement>;
}

/**
 * The inner renderer. Memoised on its properties, so a message whose text and
 * handlers are unchanged is not parsed again while another one streams.
 */
export const MarkdownContent = memo(function MarkdownContent({
  content,
  steaming = false,
  reply = false,
  dosubmit,
  dosubmit_hid,
  doUpdateMsg,
  doinput,
  doinput2,
  doinput3,
  shownFrom = 'start',
}: MarkdownContentProps) {
  const parts = useMemo(() => parseFolds(reply ? markedReply(content) : content), [content, reply]);
  // A text that is still arriving changes its pieces at every update: drawn whole, nothing pops in later.
  const order = steaming ? 'all' : shownFrom;
  const context = useMemo(
    () => ({ steaming, dosubmit, dosubmit_hid, doUpdateMsg, doinput, doinput2, doinput3 }),
    [steaming, dosubmit, dosubmit_hid, doUpdateMsg, doinput, doinput2, doinput3],
  );
  return (
    <RenderContext.Provider value={context}>
      <PaintOrderContext.Provider value={order}>
        <PartList parts={parts} level={0} />
      </PaintOrderContext.Provider>
    </RenderContext.Provider>
  );
});

function MarkdownFrame({
  className,
  loading,
  fontSize = 14,
  fontFamily,
  keyid,
  onContextMenu,
  onDoubleClickCapture,
  ...contentProps
}: MarkdownProps & { className: string }) {
  return (
    <div
      className={className}
      style={{ fontSize: `${fontSize}px`, fontFamily: fontFamily || 'inherit' }}
      dir="auto"
      onContextMenu={onContextMenu}
      onDoubleClickCapture={onDoubleClickCapture}
    >
      <MessageKeyContext.Provider value={keyid ?? ''}>
        {loading ? <ThreeDots /> : <MarkdownContent key={keyid} {...contentProps} />}
      </MessageKeyContext.Provider>
    </div>
  );
}

/** Message body on screen. */
export function Markdown(props: MarkdownProps) {
  return <MarkdownFrame className="markdown-body" {...props} />;
}

/** Message body in the export picture: the same, with the export stylesheet, always drawn whole. */
export function Markdown2(props: MarkdownProps) {
  return <MarkdownFrame className="markdown-body2" {...props} shownFrom="all" />;
}
