import { useEffect, useRef, type RefObject } from 'react';
import type { ActionHandlers } from '@/components/markdown/actions';
import { LazyMarkdown } from '@/components/markdown/lazy';
import { pressable } from '@/components/ui/pressable';
import { Locale } from '@/locales';
import { useChatStore } from '@/store/chat';
import { chatKind } from '@/store/chat-kinds';
import type { Message } from '@/store/records';
import { ChatMessage, type MessageActions } from './chat-message';
import { windowBars, type PageWindow } from './paging';
import type { ChatScroll } from './use-chat-scroll';
import styles from './chat.module.css';

interface MessageListProps {
  listRef: RefObject<HTMLDivElement | null>;
  scroll: ChatScroll;
  /** Markdown of the open palette; "" when none is open. */
  palette: string;
  win: PageWindow;
  /** Length of the full list. */
  n: number;
  shown: Message[];
  ctype: string;
  /** Window position after which the context divider stands, or null. */
  divider: number | null;
  fontSize: number;
  fontFamily: string;
  handlers: Required<ActionHandlers>;
  /** The open palette's handlers: an entry that sends closes it. */
  paletteHandlers: Required<ActionHandlers>;
  onPrevious: () => void;
  onNext: () => void;
  actions: MessageActions;
  /** Id of the session's last message. */
  lastId: string | undefined;
  /** How clicked confirmations show, by message id. */
  confirmations: ReadonlyMap<string, string>;
  /** New text arrived below where the reader scrolled up to: offer the way back. */
  newerBelow: boolean;
  onNewest: () => void;
}

function revertContext() {
  useChatStore.getState().updateCurrentSession((s) => {
    delete s.clearContextIndex;
  });
}

/** The scrolling list: palette, paging bars, intro card, the window's messages and the context divider. */
export function MessageList(props: MessageListProps) {
  const { listRef, scroll, palette, win, n, shown, ctype, divider, fontSize, fontFamily, handlers, paletteHandlers, onPrevious, onNext, actions, lastId, confirmations, newerBelow, onNewest } =
    props;
  const kind = chatKind(ctype);
  const bars = windowBars(win, n, kind.pageSize);
  const typingText = Locale.Chat[kind.typingKey];

  // Whether to follow the bottom is decided whenever the content or the list changes size: a streamed update,
  // the renderer arriving, a picture loading, the input growing. The sizes are read when the browser has laid
  // the page out anyway; reading them after every render would force a layout of the whole list each time.
  const contentRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const content = contentRef.current;
    const list = listRef.current;
    if (!content || !list || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => scroll.afterRender());
    observer.observe(content);
    observer.observe(list);
    return () => observer.disconnect();
  }, [scroll, listRef]);

  return (
    <div
      className={styles['chat-body']}
      id="main-message-box"
      ref={listRef}
      onScroll={scroll.onScroll}
      onTouchStart={scroll.onTouchStart}
      onMouseDown={scroll.onMouseDown}
    >
      <div ref={contentRef}>
        {palette !== '' && (
          <div className={styles['floating-div']}>
            <div className={styles['chat-message-item4']}>
              <LazyMarkdown keyid="palette" content={palette} fontSize={fontSize} fontFamily={fontFamily} {...paletteHandlers} />
            </div>
          </div>
        )}
        {bars.previous && (
          <div className={`${styles['page-bar']} linkin`} {...pressable(onPrevious)}>
            {' 上一页 '}
          </div>
        )}
        {bars.intro && (
          <div className={styles['chat-message-item2']}>
            <div className={styles['chat-message-item3']}>
              <LazyMarkdown keyid={ctype + '_info'} content={Locale.Chat[kind.introKey]} fontSize={fontSize} fontFamily={fontFamily} {...handlers} />
            </div>
          </div>
        )}
        {shown.map((m, i) => (
          <div key={m.id}>
            <ChatMessage
              id={m.id}
              role={m.role}
              content={m.content}
              date={m.date}
              isEnd={m.isEnd}
              streaming={!!m.streaming}
              robotColor={kind.robotColor}
              typingText={typingText}
              fontSize={fontSize}
              fontFamily={fontFamily}
              handlers={handlers}
              lastReply={m.id === lastId && m.role === 'assistant'}
              label={confirmations.get(m.id)}
              actions={actions}
            />
            {i === divider && (
              <div className={styles['clear-context']} role="button" onClick={revertContext}>
                <div className={styles['clear-context-tips']}>{Locale.Context.Clear}</div>
                <div className={styles['clear-context-revert-btn']}>{Locale.Context.Revert}</div>
              </div>
            )}
          </div>
        ))}
        {bars.next && (
          <div className={`${styles['page-bar']} ${styles['page-bar-next']} linkin`} {...pressable(onNext)}>
            {' 下一页 '}
          </div>
        )}
      </div>
      {newerBelow && (
        <button type="button" className={styles['newest-button']} data-newest-button onClick={onNewest}>
          回到最新 ↓
        </button>
      )}
    </div>
  );
}
