'use client';
import { useEffect, useState, type MouseEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { IconButton } from '@/components/ui/icon-button';
import { SettingsIcon } from '@/components/ui/icons';
import { useMobileScreen } from '@/components/ui/window';
import { popToast } from '@/components/ui/toast';
import { useChatStore } from '@/store/chat';
import type { TurnView } from '@/store/chat-turn';
import { useAppConfig } from '@/store/config';
import { Path } from '@/store/constants';
import { globalData } from '@/store/global-data';
import { ChatList } from './chat-list';
import { isNarrowSidebar, shownSidebarWidth } from './sidebar-width';
import { useSidebarDrag } from './use-sidebar-drag';
import styles from './home.module.css';

/** What resumed replies show outside their messages before a chat page takes them over. */
const START_VIEW: TurnView = { setHtmlTitle() {}, setHtmlData() {}, notify: popToast };

export const preventContextMenu = (event: MouseEvent) => event.preventDefault();

/** Alt or Ctrl with ArrowUp / ArrowDown steps through the sessions. */
function useSessionKeys() {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!event.altKey && !event.ctrlKey) return;
      if (event.key === 'ArrowUp') useChatStore.getState().nextSession(-1);
      else if (event.key === 'ArrowDown') useChatStore.getState().nextSession(1);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}

function SidebarLogo() {
  return (
    <div className={`${styles['sidebar-logo']} no-dark`}>
      <img className={styles['logo-light']} src="/icons/logo-light.svg" alt="logo" width={64} height={61} />
      <img className={styles['logo-dark']} src="/icons/logo-dark.svg" alt="logo" width={64} height={61} />
    </div>
  );
}

export function Sidebar({ className = '' }: { className?: string }) {
  const storedWidth = useAppConfig((config) => config.sidebarWidth);
  const narrowWindow = useMobileScreen();
  const navigate = useNavigate();
  const onHandleDown = useSidebarDrag();
  const narrow = !narrowWindow && isNarrowSidebar(storedWidth);
  // Marks the list as final once the start-up check has run (a readiness signal for tests).
  const [started, setStarted] = useState(false);

  useEffect(() => {
    if (globalData.getact) {
      globalData.getact = false;
      useChatStore.getState().initSession();
      // Replies that were still arriving when the window closed carry on at once. An HTML result
      // lands in the page's global data, where the chat page takes it from.
      useChatStore
        .getState()
        .resumeUnfinished(START_VIEW)
        .catch((error: unknown) => console.error('[chat] resume at start failed', error));
    }
    setStarted(true);
  }, []);
  useSessionKeys();
  useEffect(() => {
    document.documentElement.style.setProperty('--sidebar-width', shownSidebarWidth(storedWidth, narrowWindow));
  }, [storedWidth, narrowWindow]);

  const onBodyClick = (event: MouseEvent) => {
    if (!(event.target as Element).closest('[data-chat-item]')) navigate(Path.Home);
  };

  return (
    <div
      className={[styles.sidebar, narrow && styles['narrow-sidebar'], className].filter(Boolean).join(' ')}
      onContextMenu={preventContextMenu}
      data-sidebar
      data-started={started}
    >
      <div className={styles['sidebar-header']} data-tovak-drag-region>
        <div className={styles['sidebar-title']} data-tovak-drag-region>
          Tovak助手
        </div>
        <SidebarLogo />
      </div>
      <div className={styles['sidebar-body']} onClick={onBodyClick} data-chat-list-scroll>
        <ChatList narrow={narrow} />
      </div>
      <div className={styles['sidebar-tail']}>
        <IconButton icon={<SettingsIcon />} aria="设置" shadow onClick={() => navigate(Path.Settings)} />
      </div>
      <div className={styles['sidebar-drag']} onPointerDown={onHandleDown} data-sidebar-handle />
    </div>
  );
}
