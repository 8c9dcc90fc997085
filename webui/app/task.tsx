'use client';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { ChatKindContext, Markdown, type ActionEvent } from '@/components/markdown';
import { IconButton } from '@/components/ui/icon-button';
import { popToast } from '@/components/ui/toast';
import { CloseIcon } from '@/components/ui/icons';
import { useChatStore } from '@/store/chat';
import { useAppConfig } from '@/store/config';
import { Path } from '@/store/constants';
import { globalData } from '@/store/global-data';
import { preventContextMenu } from './sidebar';
import styles from './home.module.css';

/** The daily notice; an HTML result of a hidden turn sent from it replaces its title and text. */
export function Task() {
  const [title, setTitle] = useState(() => globalData.tasktitle);
  const [body, setBody] = useState(() => globalData.taskdata);
  const fontSize = useAppConfig((config) => config.fontSize);
  const fontFamily = useAppConfig((config) => config.fontFamily);
  const navigate = useNavigate();
  // Stored texts in the notice are read from the folder of the session that was open.
  const [ctype] = useState(() => useChatStore.getState().currentSession().ctype);

  const sendHidden = (event: ActionEvent, text: string) => {
    event.preventDefault();
    void useChatStore.getState().onUserInput_hid(text, { setHtmlTitle: setTitle, setHtmlData: setBody, notify: popToast });
  };

  return (
    <div className={styles.task} onContextMenu={preventContextMenu} data-task-page>
      <div className="window-header" data-tovak-drag-region>
        <div className="window-header-title">
          <div className="window-header-main-title">{title}</div>
        </div>
        <div className="window-actions">
          <div className="window-action-button">
            <IconButton icon={<CloseIcon />} bordered aria="关闭" onClick={() => navigate(Path.Home)} />
          </div>
        </div>
      </div>
      <div className={styles['task-body']}>
        <ChatKindContext.Provider value={ctype}>
          <Markdown content={body} loading={false} fontSize={fontSize} fontFamily={fontFamily} dosubmit_hid={sendHidden} />
        </ChatKindContext.Provider>
      </div>
    </div>
  );
}
