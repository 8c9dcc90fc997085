import { memo, useDeferredValue, useState } from 'react';
import { LazyMarkdown } from '@/components/markdown/lazy';
import type { ActionHandlers } from '@/components/markdown/actions';
import { CopyIcon, DeleteIcon, EditIcon, MoreIcon, RegenerateIcon, StopIcon } from '@/components/ui/icons';
import { Locale } from '@/locales';
import { MessageAvatar } from './avatars';
import { ChatAction } from './chat-action';
import { splitStreamingContent, stoppedReply } from './message-window';
import { markedReply } from '@/client/reply-marks';
import styles from './chat.module.css';

/** Messages longer than this get a second action row below the bubble. */
const LONG_MESSAGE = 1000;

export interface ChatMessageProps {
  id: string;
  role: string;
  content: string;
  date: string;
  isEnd: boolean;
  streaming: boolean;
  robotColor: string | null;
  typingText: string;
  fontSize: number;
  fontFamily: string;
  handlers: Required<ActionHandlers>;
  /** The session's last message is this reply: it can be regenerated. */
  lastReply: boolean;
  /** Shown instead of a user message's own text (a clicked confirmation's token). */
  label?: string;
  actions: MessageActions;
}

/** What the chips of a message do; one object for the page's life, so rows stay memoised. */
export interface MessageActions {
  stop(id: string): void;
  copy(content: string): void;
  copyPlain(content: string): void;
  regenerate(): void;
  remove(id: string): void;
  edit(id: string, content: string): void;
}

/** 复制 copies the Markdown; its menu also offers the plain text. Escape or a choice closes the menu. */
function CopyWithMenu({ content, actions }: { content: string; actions: MessageActions }) {
  const [open, setOpen] = useState(false);
  return (
    <div
      className={styles['copy-menu']}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && open) {
          event.stopPropagation();
          setOpen(false);
        }
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <ChatAction text={Locale.Chat.Actions.Copy} icon={<CopyIcon />} onClick={() => actions.copy(content)} />
      <ChatAction text={Locale.Chat.Actions.CopyMore} icon={<MoreIcon />} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)} />
      {open && (
        <div className={styles['copy-menu-list']} role="menu">
          <button
            type="button"
            role="menuitem"
            autoFocus
            onClick={() => {
              setOpen(false);
              actions.copyPlain(content);
            }}
          >
            {Locale.Chat.Actions.CopyPlain}
          </button>
        </div>
      )}
    </div>
  );
}

function MessageChips({ id, role, content, streaming, lastReply, label, actions }: Pick<ChatMessageProps, 'id' | 'role' | 'content' | 'streaming' | 'lastReply' | 'label' | 'actions'>) {
  if (streaming) return <ChatAction text={Locale.Chat.Actions.Stop} icon={<StopIcon />} onClick={() => actions.stop(id)} />;
  const remove = <ChatAction text={Locale.Chat.Actions.Delete} icon={<DeleteIcon />} onClick={() => actions.remove(id)} />;
  if (role === 'user') {
    return (
      <>
        <ChatAction text={Locale.Chat.Actions.Copy} icon={<CopyIcon />} onClick={() => actions.copy(label ?? content)} />
        {label === undefined && <ChatAction text={Locale.Chat.Actions.Edit} icon={<EditIcon />} onClick={() => actions.edit(id, content)} />}
        {remove}
      </>
    );
  }
  return (
    <>
      <CopyWithMenu content={content} actions={actions} />
      {lastReply && <ChatAction text={Locale.Chat.Actions.Regenerate} icon={<RegenerateIcon />} onClick={actions.regenerate} />}
      {remove}
    </>
  );
}

function AssistantBody({
  id,
  content: latest,
  streaming,
  fontSize,
  fontFamily,
  handlers,
}: Pick<ChatMessageProps, 'id' | 'content' | 'streaming' | 'fontSize' | 'fontFamily' | 'handlers'>) {
  // A streamed update is drawn in the background: a key press in the input goes first.
  const deferred = useDeferredValue(latest);
  const content = streaming ? deferred : latest;
  const common = { fontSize, fontFamily, steaming: streaming, ...handlers };
  // Marked here rather than by the renderer: the two pieces of a split are one reply's.
  const marked = markedReply(content);
  const split = streaming ? splitStreamingContent(marked) : null;
  if (split) {
    // The head up to the last separator keeps its identity and its rendered output while the tail streams.
    return (
      <>
        <LazyMarkdown keyid={id + '_guding'} content={split.head} {...common} />
        <br />
        <LazyMarkdown keyid={id + '_biandong'} content={split.tail} {...common} />
      </>
    );
  }
  const stopped = streaming ? null : stoppedReply(content);
  // The list opens at its bottom: the end of a long reply is what shows first.
  const body = (
    <LazyMarkdown keyid={id} content={content === '' ? '已终止' : (stopped?.body ?? marked)} loading={streaming && content === ''} shownFrom="end" {...common} />
  );
  if (!stopped) return body;
  return (
    <>
      {body}
      <div className={styles['stopped-mark']} data-stopped-mark="">
        {stopped.mark}
      </div>
    </>
  );
}

/**
 * One message row. Memoised on plain values: the store changes message
 * records in place, so only the values tell whether anything changed.
 */
export const ChatMessage = memo(function ChatMessage(props: ChatMessageProps) {
  const { id, role, content, date, isEnd, streaming, robotColor, typingText, fontSize, fontFamily, label, actions } = props;
  const isUser = role === 'user';
  const stopChip = <ChatAction text={Locale.Chat.Actions.Stop} icon={<StopIcon />} onClick={() => actions.stop(id)} />;

  return (
    <div className={isUser ? styles['chat-message-user'] : styles['chat-message']} data-message-id={id}>
      <div className={styles['chat-message-container']}>
        <div className={styles['chat-message-header']}>
          <div className={`${styles['chat-message-avatar']} no-dark`}>
            <MessageAvatar role={role} robotColor={robotColor} />
          </div>
          <div className={styles['chat-message-actions']}>
            <div className={styles['chat-input-actions']}>
              <MessageChips {...props} />
            </div>
          </div>
        </div>
        {streaming && <div className={styles['chat-message-status']}>{typingText}</div>}
        <div className={styles['chat-message-item']}>
          {isUser ? (
            <div className={styles['user-text']} style={{ fontSize: `${fontSize}px`, fontFamily: fontFamily || 'inherit' }}>
              {label ?? content}
            </div>
          ) : (
            <AssistantBody {...props} />
          )}
        </div>
        {isEnd && <div className={isUser ? styles['chat-message-action-date2'] : styles['chat-message-action-date']}>{date}</div>}
        {content.length > LONG_MESSAGE && (
          <>
            <br />
            <div className={styles['chat-input-actions']}>{streaming && stopChip}</div>
          </>
        )}
      </div>
    </div>
  );
});
