'use client';
import { useEffect, useRef } from 'react';
import dynamic from 'next/dynamic';
import { Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { ensureMk, serverApi } from '@/client/connection';
import { LoadingScreen } from '@/components/ui/loading-screen';
import { popToast } from '@/components/ui/toast';
import { useMobileScreen } from '@/components/ui/window';
import { useChatStore } from '@/store/chat';
import { getClientConfig } from '@/store/client-config';
import { useAppConfig } from '@/store/config';
import { APP_BODY_ID, Path } from '@/store/constants';
import { globalData } from '@/store/global-data';
import { changeMayBringNotice, checkDailyNotice } from './daily-notice';
import { Sidebar } from './sidebar';
import { applyTheme } from './theme';
import styles from './home.module.css';

const loading = () => <LoadingScreen />;
const STORAGE_NOTICE_MS = 10_000;
const Chat = dynamic(() => import('@/components/chat/chat').then((m) => m.Chat), { ssr: false, loading });
const Settings = dynamic(() => import('./settings/settings').then((m) => m.Settings), { ssr: false, loading });
const Task = dynamic(() => import('./task').then((m) => m.Task), { ssr: false, loading });

/** The daily notice check, at first render and after every change of the settings but the look's. */
function useDailyNotice() {
  const navigate = useNavigate();
  // The router hands out a new navigate function on every route change; the check must not rerun for that.
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  useEffect(() => {
    const check = () =>
      void checkDailyNotice({
        today: () => new Date().getDate(),
        lastDay: () => useAppConfig.getState().nowday,
        storeLastDay: (day) =>
          useAppConfig.getState().update((config) => {
            config.nowday = day;
          }),
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        fetchNotice: serverApi.fetchDailyNotice,
        openTask: (title, body) => {
          globalData.tasktitle = title;
          globalData.taskdata = body;
          navigateRef.current(Path.Task);
        },
      });
    check();
    return useAppConfig.subscribe((next, previous) => changeMayBringNotice(next, previous) && check());
  }, []);
}

export function Screen() {
  const theme = useAppConfig((config) => config.theme);
  const tightBorder = useAppConfig((config) => config.tightBorder);
  const narrowWindow = useMobileScreen();
  const { pathname } = useLocation();

  useEffect(() => applyTheme(theme), [theme]);
  // Pictures and audio from the user's disk need the request key in their address as they render.
  useEffect(() => void ensureMk(), []);
  // Full local storage is told on any page; it stays up longer than a toast usually does.
  useEffect(() => useChatStore.getState().listenStorageNotices((text) => popToast(text, undefined, STORAGE_NOTICE_MS)), []);
  useDailyNotice();

  const fullWindow = !!getClientConfig().isApp || (tightBorder && !narrowWindow);
  const sidebarShown = pathname === Path.Home;
  return (
    <div className={[styles.container, fullWindow && styles['tight-container']].filter(Boolean).join(' ')}>
      <Sidebar className={sidebarShown ? styles['sidebar-show'] : ''} />
      <div className={styles['window-content']} id={APP_BODY_ID}>
        <Routes>
          <Route path={Path.Home} element={<Chat />} />
          <Route path={Path.Chat} element={<Chat />} />
          <Route path={Path.Settings} element={<Settings />} />
          <Route path={Path.Task} element={<Task />} />
          <Route path="*" element={null} />
        </Routes>
      </div>
    </div>
  );
}
