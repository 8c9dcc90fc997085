import { useEffect, useMemo, useRef, useState } from 'react';
import { LazyMarkdown } from '@/components/markdown/lazy';
import { Locale } from '@/locales';
import { chatKind } from '@/store/chat-kinds';
import { useAppConfig } from '@/store/config';
import type { Message, Session } from '@/store/records';
import { MessageAvatar } from './avatars';
import { parseDisplayDate } from './message-window';
import { NO_RANGE, clickRow, listedMessages, searchMatches, selectorSource } from './message-selection';
import { useStoredTexts } from './use-stored-texts';
import styles from './message-selector.module.css';

interface MessageSelectorProps {
  session: Session;
  selection: ReadonlySet<string>;
  onSelection: (selection: Set<string>) => void;
  /** Called once, with every listed id, when the messages have first been loaded. */
  onFirstLoad: (ids: string[]) => void;
}

function localDate(date: string): string {
  const time = parseDisplayDate(date);
  return Number.isNaN(time) ? date : new Date(time).toLocaleString();
}

/** Follows the Shift key; its release ends a range in progress. */
function useShiftKey(onRelease: () => void) {
  const held = useRef(false);
  const release = useRef(onRelease);
  release.current = onRelease;
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.key === 'Shift') held.current = true;
    };
    const up = (e: KeyboardEvent) => {
      if (e.key !== 'Shift') return;
      held.current = false;
      release.current();
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
    };
  }, []);
  return held;
}

function SelectorRow({ message, ctype, selected, onClick }: { message: Message; ctype: string; selected: boolean; onClick: () => void }) {
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);
  const isUser = message.role === 'user';
  return (
    <div className={`${styles.message} ${selected ? styles['message-selected'] : ''}`} onClick={onClick} data-select-id={message.id}>
      <div className={`${styles.avatar} no-dark`}>
        <MessageAvatar role={message.role} robotColor={chatKind(ctype).robotColor} />
      </div>
      <div className={styles.body}>
        <div className={styles.date}>{localDate(message.date)}</div>
        <div className={`${styles.content} one-line`}>
          {isUser ? (
            message.content
          ) : (
            <LazyMarkdown
              keyid={message.id}
              content={message.content}
              reply
              fontSize={fontSize}
              fontFamily={fontFamily}
            />
          )}
        </div>
      </div>
      <div className={styles.checkbox}>
        <input type="checkbox" checked={selected} readOnly tabIndex={-1} />
      </div>
    </div>
  );
}

/** The list of messages to choose from: search, select all or none, Shift ranges. */
export function MessageSelector({ session, selection, onSelection, onFirstLoad }: MessageSelectorProps) {
  const source = useMemo(() => selectorSource(session.messages, session.clearContextIndex), [session.messages, session.clearContextIndex]);
  const { messages: loaded, loaded: ready } = useStoredTexts(source, session.ctype);
  const listed = useMemo(() => listedMessages(loaded), [loaded]);
  const listedIds = useMemo(() => listed.map((m) => m.id), [listed]);
  const [query, setQuery] = useState('');
  const matches = useMemo(() => searchMatches(listed, query), [listed, query]);
  const range = useRef(NO_RANGE);
  const shift = useShiftKey(() => (range.current = NO_RANGE));

  const selectedAll = useRef(false);
  useEffect(() => {
    if (!ready || selectedAll.current) return;
    selectedAll.current = true;
    onFirstLoad(listedIds);
  }, [ready, listedIds, onFirstLoad]);

  const onRow = (position: number) => {
    const result = clickRow(selection, range.current, listedIds, position, shift.current);
    range.current = result.range;
    onSelection(result.selection);
  };

  return (
    <div className={styles['message-selector']}>
      <div className={styles['message-filter']}>
        <input
          type="text"
          placeholder={Locale.Select.Search}
          className={`${styles['filter-item']} ${styles['search-bar']}`}
          value={query}
          onChange={(e) => setQuery(e.currentTarget.value)}
        />
        <div className={styles.actions}>
          <button type="button" className={`${styles['filter-item']} icon-button border clickable`} onClick={() => onSelection(new Set([...selection, ...listedIds]))}>
            {Locale.Select.All}
          </button>
          <button type="button" className={`${styles['filter-item']} icon-button border clickable`} onClick={() => onSelection(new Set())}>
            {Locale.Select.Clear}
          </button>
        </div>
      </div>
      <div className={styles.messages}>
        {listed.map((m, position) =>
          query === '' || matches.has(m.id) ? (
            <SelectorRow key={m.id} message={m} ctype={session.ctype} selected={selection.has(m.id)} onClick={() => onRow(position)} />
          ) : null,
        )}
      </div>
    </div>
  );
}
