'use client';

import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invokeHost } from '@/client/bridge';
import type { ActionEvent, ActionHandlers } from '@/components/markdown/actions';
import { LazyHtmlPopup, LazyMarkdown } from '@/components/markdown/lazy';
import { Locale } from '@/locales';
import { useChatStore } from '@/store/chat';
import { useAppConfig } from '@/store/config';
import { globalData } from '@/store/global-data';
import type { Message, Session } from '@/store/records';
import { chatKind } from './chat-kinds';
import { ChatHeader } from './chat-header';
import { ChatMessage } from './chat-message';
import { ExportDialog } from './export-dialog';
import { installFocusRefresh } from './focus-refresh';
import { InputPanel, type InputApi } from './input-panel';
import { copyMessage, stopReply } from './message-actions';
import { contextDividerPosition, hasStaleMessages, loadWindow, repairStaleMessages, windowFromMemory } from './message-window';
import { newestWindow, nextWindow, previousWindow, startsWithinNewestPage, windowBars, type PageWindow } from './paging';
import { togglePalette } from './palettes';
import { useChatScroll } from './use-chat-scroll';
import styles from './chat.module.css';

const NO_MESSAGES: Message[] = [];
const MAX_RENDER_PAUSE_MS = 300;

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

/**
 * Re-renders the page after store changes as an interruptible transition,
 * one at a time: while a render is under way, further changes are folded into
 * the next one, which starts after a pause as long as the last render took.
 * A reply streaming at many updates per second thus never keeps the input
 * from answering keystrokes, and the page shows the newest text as often as
 * the machine can comfortably draw it. The store changes sessions and
 * messages in place, so the page reads them afresh at each render.
 */
function useStoreRenders(): [number, () => void] {
  const [tick, setTick] = useState(0);
  const state = useRef({ inFlight: false, dirty: false, startedAt: 0 });
  const request = useCallback(() => {
    if (state.current.inFlight) {
      state.current.dirty = true;
      return;
    }
    state.current.inFlight = true;
    state.current.startedAt = performance.now();
    startTransition(() => setTick((t) => t + 1));
  }, []);
  useEffect(() => {
    state.current.inFlight = false;
    if (!state.current.dirty) return;
    state.current.dirty = false;
    // Leave the main thread to the user for as long as the last render took
    // (at most half the time goes to redrawing a fast stream).
    const pause = Math.min(MAX_RENDER_PAUSE_MS, performance.now() - state.current.startedAt);
    const id = setTimeout(request, pause);
    return () => clearTimeout(id);
  }, [tick, request]);
  useEffect(() => useChatStore.subscribe(request), [request]);
  return [tick, request];
}

function ChatPage({ session }: { session: Session }) {
  const [tick, requestRender] = useStoreRenders();
  const ctype = session.ctype;
  const kind = chatKind(ctype);
  const p = kind.pageSize;
  const context = session.mask.hideContext ? NO_MESSAGES : session.mask.context;
  const messages = session.messages;
  const full = useMemo(() => context.concat(messages), [context, messages]);
  const n = full.length;

  const [win, setWin] = useState<PageWindow>(() => newestWindow(n, p));
  const [loaded, setLoaded] = useState<Message[]>(NO_MESSAGES);
  const [palette, setPalette] = useState('');
  const [htmlTitle, setHtmlTitle] = useState(globalData.htmltitle);
  const [htmlContent, setHtmlContent] = useState(globalData.htmldata);
  const [exportOpen, setExportOpen] = useState(false);
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);
  const showhtml = useAppConfig((s) => s.showhtml);

  const listRef = useRef<HTMLDivElement>(null);
  const inputApi = useRef<InputApi>(null);
  const cache = useMemo(() => (kind.cacheName ? globalData[kind.cacheName] : new Map<string, Message>()), [kind.cacheName]);
  const scroll = useChatScroll(listRef, startsWithinNewestPage(win, n, p), () => inputApi.current?.blur());

  // Current values for the callbacks, which keep one identity for the page's life.
  const live = useRef({ n, p, session });
  useLayoutEffect(() => {
    live.current = { n, p, session };
  });

  useEffect(() => {
    installFocusRefresh();
    const now = Date.now();
    if (hasStaleMessages(session.messages, now)) store().updateCurrentSession((s) => repairStaleMessages(s.messages, now));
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

  // Messages without stored texts to read (also every streamed update) are shown at once;
  // otherwise the window waits for the Host.
  const fromMemory = useMemo(
    () => windowFromMemory(full, win.start, win.end, cache, Date.now()),
    // `tick` stands for changes the store made in place.
    [full, win.start, win.end, cache, tick],
  );
  // Loads are not cancelled; a result older than one already shown is dropped.
  const loads = useRef({ started: 0, applied: 0 });
  useEffect(() => {
    if (fromMemory) return;
    const seq = ++loads.current.started;
    void loadWindow(full, win.start, win.end, {
      cache,
      readStoredText: (id) => invokeHost<string>('read_session_file', { sessionid: id, subdir: ctype }),
      now: Date.now(),
    }).then((result) => {
      if (seq < loads.current.applied) return;
      loads.current.applied = seq;
      startTransition(() => setLoaded(result));
    });
  }, [fromMemory, full, win.start, win.end, cache, ctype]);
  const shown = fromMemory ?? loaded;

  useEffect(() => scroll.afterRender());

  const jumpToNewest = useCallback(() => {
    const newest = newestWindow(live.current.n, live.current.p);
    setWin((w) => (sameWindow(w, newest) ? w : newest));
    scroll.jumpToBottom();
  }, [scroll]);

  const handlers = useMemo<Required<ActionHandlers>>(
    () => ({
      dosubmit(event, text) {
        cancelDefault(event);
        store().onUserInput(text, setHtmlTitle, setHtmlContent).catch(reportFailure('turn'));
        inputApi.current?.focus();
        scroll.setAutoScroll(true);
        jumpToNewest();
      },
      dosubmit_hid(event, text) {
        cancelDefault(event);
        const target = event.currentTarget;
        if (target instanceof HTMLElement) target.blur();
        store().onUserInput_hid(text, setHtmlTitle, setHtmlContent).catch(reportFailure('hidden turn'));
      },
      doUpdateMsg(event, id) {
        cancelDefault(event);
        store().onOldMsgUpdate(id, setHtmlTitle, setHtmlContent).catch(reportFailure('resume'));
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
    [scroll, jumpToNewest],
  );

  const onSend = useCallback(
    (text: string, hidden: boolean) => {
      if (hidden) {
        store().onUserInput_hid(text, setHtmlTitle, setHtmlContent).catch(reportFailure('hidden turn'));
        return;
      }
      store().onUserInput(text, setHtmlTitle, setHtmlContent).catch(reportFailure('turn'));
      scroll.setAutoScroll(true);
      jumpToNewest();
    },
    [scroll, jumpToNewest],
  );

  // Palette toggle: the same text closes it; a palette of another length re-opens after 100 ms so it slides in again.
  const paletteState = useRef({ open: '', timer: undefined as ReturnType<typeof setTimeout> | undefined });
  useEffect(() => () => clearTimeout(paletteState.current.timer), []);
  const onTogglePalette = useCallback((text: string) => {
    const state = paletteState.current;
    clearTimeout(state.timer);
    const next = togglePalette(state.open, text);
    state.open = next.open;
    setPalette(next.open);
    const reopen = next.reopenLater;
    if (reopen !== undefined) {
      state.timer = setTimeout(() => {
        state.open = reopen;
        setPalette(reopen);
      }, 100);
    }
  }, []);

  const onClear = useCallback(() => {
    store().updateCurrentSession((s) => {
      s.messages = [];
    });
    invokeHost('clear_session_dir', { subdir: ctype }).catch(reportFailure('clear_session_dir'));
  }, [ctype]);

  const onStop = useCallback((id: string) => {
    const record = live.current.session.messages.find((m) => m.id === id);
    if (!record) return;
    void stopReply(record);
    requestRender();
  }, [requestRender]);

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

  const bars = windowBars(win, n, p);
  const divider = contextDividerPosition(session.clearContextIndex, context.length, win.start);
  const typingText = Locale.Chat[kind.typingKey];
  const revertContext = () =>
    store().updateCurrentSession((s) => {
      delete s.clearContextIndex;
    });

  return (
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
      <div
        className={styles['chat-body']}
        id="main-message-box"
        ref={listRef}
        onScroll={scroll.onScroll}
        onTouchStart={scroll.onTouchStart}
        onMouseDown={scroll.onMouseDown}
      >
        {palette !== '' && (
          <div className={styles['floating-div']}>
            <div className={styles['chat-message-item4']}>
              <LazyMarkdown keyid="palette" content={palette} fontSize={fontSize} fontFamily={fontFamily} {...handlers} />
            </div>
          </div>
        )}
        {bars.previous && (
          <div className={`${styles['page-bar']} linkin`} role="button" onClick={onPrevious}>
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
              onStop={onStop}
              onCopy={copyMessage}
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
          <div className={`${styles['page-bar']} ${styles['page-bar-next']} linkin`} role="button" onClick={onNext}>
            {' 下一页 '}
          </div>
        )}
      </div>
      <InputPanel ctype={ctype} apiRef={inputApi} onSend={onSend} onFieldClick={jumpToNewest} />
      {exportOpen && <ExportDialog onClose={closeExport} />}
    </div>
  );
}
