'use client';

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ActionEvent, ActionHandlers } from '@/components/markdown/actions';
import { LazyHtmlPopup } from '@/components/markdown/lazy';
import { ChatKindContext } from '@/components/markdown/render-context';
import { popToast } from '@/components/ui/toast';
import { useChatStore } from '@/store/chat';
import { chatKind } from '@/store/chat-kinds';
import { openHtmlPopup, type TurnView } from '@/store/chat-turn';
import { CLEAR_UNDO_MS } from '@/store/chat-edits';
import { useAppConfig } from '@/store/config';
import { globalData } from '@/store/global-data';
import type { Message, Session } from '@/store/records';
import { ChatHeader } from './chat-header';
import { confirmationLabels } from './confirmation';
import { HiddenResults, useHiddenResults } from './hidden-results';
import { ExportDialog } from './export-dialog';
import { installFocusRefresh } from './focus-refresh';
import { InputPanel, type InputApi } from './input-panel';
import { copyMessage, copyPlainText, editOutcomeNotice, stopReply } from './message-actions';
import type { MessageActions } from './chat-message';
import { MessageList } from './message-list';
import { contextDividerPosition, hasStaleMessages, repairStaleMessages } from './message-window';
import { newestWindow, nextWindow, previousWindow, startsWithinNewestPage, type PageWindow } from './paging';
import { closingAfterSend } from './palettes';
import { useChatScroll } from './use-chat-scroll';
import { usePalette } from './use-palette';
import { useShownMessages } from './use-shown-messages';
import { useStoreRenders } from './use-store-renders';
import styles from './chat.module.css';

const NO_MESSAGES: Message[] = [];

const store = () => useChatStore.getState();

function sameWindow(a: PageWindow, b: PageWindow): boolean {
  return a.start === b.start && a.end === b.end;
}

function cancelDefault(event: ActionEvent) {
  event.preventDefault();
}

function reportFailure(what: string) {
  return (error: unknown) => console.error(`[chat] ${what} failed`, error);
}

/** The chat route: a fresh page for every selected session. */
export function Chat() {
  const index = useChatStore((s) => s.currentSessionIndex);
  return <NewChat key={index} />;
}

/** The page of the current session. */
export function NewChat() {
  const session = useChatStore((s) =>
    s.sessions.length > 0 ? s.sessions[Math.min(Math.max(s.currentSessionIndex, 0), s.sessions.length - 1)] : undefined,
  );

  useEffect(() => {
    if (!session) store().currentSession();
  }, [session]);

  if (!session) return null;
  return <ChatPage key={session.id} session={session} />;
}

function ChatPage({ session }: { session: Session }) {
  const [tick] = useStoreRenders();
  const ctype = session.ctype;
  const kind = chatKind(ctype);
  const p = kind.pageSize;
  const context = session.mask.hideContext ? NO_MESSAGES : session.mask.context;
  const messages = session.messages;
  const full = useMemo(() => context.concat(messages), [context, messages]);
  const n = full.length;

  const [win, setWin] = useState<PageWindow>(() => newestWindow(n, p));
  const [palette, onTogglePalette, closePalette] = usePalette();
  const [htmlTitle, setHtmlTitle] = useState(globalData.htmltitle);
  const [htmlContent, setHtmlContent] = useState(globalData.htmldata);
  const [exportOpen, setExportOpen] = useState(false);
  const hiddenResults = useHiddenResults();
  const showResult = hiddenResults.show;
  const view = useMemo<TurnView>(() => ({ setHtmlTitle, setHtmlData: setHtmlContent, notify: popToast, showResult }), [showResult]);
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);
  const showhtml = useAppConfig((s) => s.showhtml);

  const listRef = useRef<HTMLDivElement>(null);
  const inputApi = useRef<InputApi>(null);
  const cache = useMemo(() => (kind.cacheName ? globalData[kind.cacheName] : new Map<string, Message>()), [kind.cacheName]);
  const [newerBelow, setNewerBelow] = useState(false);
  const scroll = useChatScroll(listRef, startsWithinNewestPage(win, n, p), () => inputApi.current?.blur(), setNewerBelow);

  // Current values for the callbacks, which keep one identity for the page's life.
  const live = useRef({ n, p, session });
  useLayoutEffect(() => {
    live.current = { n, p, session };
  });

  useEffect(() => {
    installFocusRefresh();
    const now = Date.now();
    if (hasStaleMessages(session.messages, now)) store().updateCurrentSession((s) => repairStaleMessages(s.messages, now));
    store().resumeUnfinished(view, ctype).catch(reportFailure('resume'));
    // A clearing still to be taken back becomes final when its page goes.
    const settle = () => store().settleClear(ctype);
    window.addEventListener('pagehide', settle);
    return () => {
      window.removeEventListener('pagehide', settle);
      settle();
    };
    // Once, on entering the page.
  }, []);

  // New messages (or a cleared list): back to the newest page, then follow them.
  useEffect(() => {
    if (session.messages.length === session.odllen) return;
    session.odllen = session.messages.length;
    const newest = newestWindow(live.current.n, live.current.p);
    setWin((w) => (sameWindow(w, newest) ? w : newest));
    scroll.followNewMessages();
  });

  const shown = useShownMessages(full, win, cache, ctype, tick);
  const confirmations = useMemo(() => confirmationLabels(full), [full]);

  const jumpToNewest = useCallback(() => {
    const newest = newestWindow(live.current.n, live.current.p);
    setWin((w) => (sameWindow(w, newest) ? w : newest));
    scroll.jumpToBottom();
  }, [scroll]);

  const handlers = useMemo<Required<ActionHandlers>>(
    () => ({
      dosubmit(event, text) {
        cancelDefault(event);
        store().onUserInput(text, view).catch(reportFailure('turn'));
        inputApi.current?.focus();
        scroll.setAutoScroll(true);
        jumpToNewest();
      },
      dosubmit_hid(event, text) {
        cancelDefault(event);
        const target = event.currentTarget;
        if (target instanceof HTMLElement) target.blur();
        store().onUserInput_hid(text, view).catch(reportFailure('hidden turn'));
      },
      doUpdateMsg(event, id) {
        cancelDefault(event);
        store().onOldMsgUpdate(id, view).catch(reportFailure('resume'));
        inputApi.current?.focus();
        scroll.setAutoScroll(true);
      },
      doinput(event, text) {
        cancelDefault(event);
        inputApi.current?.fill(text);
      },
      doinput2(event, first, second) {
        cancelDefault(event);
        inputApi.current?.fillOrExtend(first, second);
      },
      doinput3(event, text) {
        cancelDefault(event);
        inputApi.current?.insert(text);
      },
    }),
    [scroll, jumpToNewest, view],
  );

  const paletteHandlers = useMemo(() => closingAfterSend(handlers, closePalette), [handlers, closePalette]);

  // The user message being edited: the next send replaces it and everything after it.
  const [editing, setEditing] = useState<string | null>(null);
  const editingRef = useRef(editing);
  editingRef.current = editing;

  const onSend = useCallback(
    (text: string, hidden: boolean) => {
      if (hidden) {
        store().onUserInput_hid(text, view).catch(reportFailure('hidden turn'));
        return;
      }
      const replaced = editingRef.current;
      setEditing(null);
      if (replaced) {
        void store()
          .replaceTurn(replaced, text, view)
          .then((outcome) => {
            if (outcome === 'done') return;
            popToast(editOutcomeNotice(outcome));
            inputApi.current?.replace(text);
          });
      } else store().onUserInput(text, view).catch(reportFailure('turn'));
      scroll.setAutoScroll(true);
      jumpToNewest();
    },
    [scroll, jumpToNewest, view],
  );

  const onClear = useCallback(() => {
    setEditing(null);
    const pending = store().clearConversation();
    popToast(
      '已清空 · ',
      {
        text: '撤销',
        onClick: () =>
          void pending.undo().then((undone) => {
            if (!undone) popToast('已无法撤销：清空已生效');
          }),
      },
      CLEAR_UNDO_MS,
    );
  }, []);

  const actions = useMemo<MessageActions>(
    () => ({
      stop(id) {
        if (!live.current.session.messages.some((m) => m.id === id)) return;
        store().markStopped(id);
        void stopReply({ id });
      },
      copy: copyMessage,
      copyPlain: copyPlainText,
      regenerate() {
        void store()
          .regenerateLast(view)
          .then((outcome) => {
            if (outcome !== 'done') popToast(editOutcomeNotice(outcome));
          });
        scroll.setAutoScroll(true);
        jumpToNewest();
      },
      remove(id) {
        if (editingRef.current === id) setEditing(null);
        void store()
          .deleteMessage(id)
          .then((outcome) => {
            if (outcome !== 'done') popToast(editOutcomeNotice(outcome));
          });
      },
      edit(id, content) {
        setEditing(id);
        inputApi.current?.replace(content);
      },
    }),
    [view, scroll, jumpToNewest],
  );

  const onPrevious = useCallback(() => {
    setWin((w) => previousWindow(w, live.current.n, live.current.p));
    scroll.afterPaging('previous');
  }, [scroll]);

  const onNext = useCallback(() => {
    setWin((w) => nextWindow(w, live.current.n, live.current.p));
    scroll.afterPaging('next');
  }, [scroll]);

  const closeHtml = useCallback(() => {
    useAppConfig.getState().update((config) => {
      config.showhtml = false;
    });
  }, []);

  const openExport = useCallback(() => setExportOpen(true), []);
  const closeExport = useCallback(() => setExportOpen(false), []);

  return (
    <ChatKindContext.Provider value={ctype}>
      <div className={styles.chat} key={session.id} onContextMenu={(e) => e.preventDefault()}>
        <ChatHeader
          ctype={ctype}
          topic={session.topic}
          count={messages.length}
          handlers={handlers}
          onTogglePalette={onTogglePalette}
          onClear={onClear}
          onExport={openExport}
        />
        {showhtml && (
          <LazyHtmlPopup
            title={htmlTitle}
            content={htmlContent}
            onClose={closeHtml}
            steaming
            fontSize={fontSize}
            fontFamily={fontFamily}
            dosubmit_hid={handlers.dosubmit_hid}
            dosubmit={handlers.dosubmit}
            doinput={handlers.doinput}
            doinput2={handlers.doinput2}
            doinput3={handlers.doinput3}
          />
        )}
        {!showhtml && htmlContent !== '' && globalData.htmlkind === ctype && chatKind(ctype).htmlResultWaits && (
          <button type="button" className={styles['html-result-button']} onClick={openHtmlPopup}>
            {`查看结果：${htmlTitle}`}
          </button>
        )}
        <MessageList
          listRef={listRef}
          scroll={scroll}
          palette={palette}
          win={win}
          n={n}
          shown={shown}
          ctype={ctype}
          divider={contextDividerPosition(session.clearContextIndex, context.length, win.start)}
          fontSize={fontSize}
          fontFamily={fontFamily}
          handlers={handlers}
          paletteHandlers={paletteHandlers}
          onPrevious={onPrevious}
          onNext={onNext}
          actions={actions}
          lastId={messages.at(-1)?.id}
          confirmations={confirmations}
          newerBelow={newerBelow}
          onNewest={jumpToNewest}
        />
        <div className={styles['result-anchor']}>
          <HiddenResults
            results={hiddenResults.results}
            onClose={hiddenResults.close}
            handlers={handlers}
            fontSize={fontSize}
            fontFamily={fontFamily}
          />
        </div>
        {editing && (
          <div className={styles['editing-bar']} data-editing-bar>
            <span>正在编辑一条消息：发送后，它和它之后的消息将被替换</span>
            <button type="button" className="linkin" onClick={() => setEditing(null)}>
              取消编辑
            </button>
          </div>
        )}
        <InputPanel ctype={ctype} apiRef={inputApi} onSend={onSend} onFieldClick={jumpToNewest} />
        {exportOpen && <ExportDialog session={session} onClose={closeExport} />}
      </div>
    </ChatKindContext.Provider>
  );
}
