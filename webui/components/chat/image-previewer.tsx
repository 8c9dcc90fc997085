import { useRef } from 'react';
import { LazyMarkdown2 } from '@/components/markdown/lazy';
import { IconButton } from '@/components/ui/icon-button';
import { CopyIcon, DownloadIcon } from '@/components/ui/icons';
import { useMobileScreen } from '@/components/ui/window';
import { Locale } from '@/locales';
import { chatKind } from '@/store/chat-kinds';
import { useAppConfig } from '@/store/config';
import type { Message } from '@/store/records';
import { MessageAvatar } from './avatars';
import { copyPicture, downloadPicture } from './export-picture';
import styles from './exporter.module.css';

/** The messages laid out as the picture will show them, with copy and download. */
export function ImagePreviewer({ messages, topic, ctype }: { messages: Message[]; topic: string; ctype: string }) {
  const bodyRef = useRef<HTMLDivElement>(null);
  const isMobile = useMobileScreen();
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);
  const robotColor = chatKind(ctype).robotColor;
  const font = { fontSize: `${fontSize}px`, fontFamily: fontFamily || 'inherit' };

  return (
    <div className={styles['image-previewer']}>
      <div className={styles['preview-actions']}>
        {!isMobile && (
          <IconButton
            text={Locale.Export.Copy}
            bordered
            shadow
            icon={<CopyIcon />}
            onClick={() => bodyRef.current && void copyPicture(bodyRef.current)}
          />
        )}
        <IconButton
          text={Locale.Export.Download}
          bordered
          shadow
          icon={<DownloadIcon />}
          onClick={() => bodyRef.current && void downloadPicture(bodyRef.current, topic)}
        />
      </div>
      <div className={`${styles['preview-body']} ${styles['default-theme']}`} ref={bodyRef}>
        {messages.map((m) => (
          <div className={`${styles.message} ${styles['message-' + m.role]}`} key={m.id} data-preview-id={m.id}>
            <div className={`${styles.avatar} no-dark`}>
              <MessageAvatar role={m.role} robotColor={robotColor} />
            </div>
            <div className={styles.body}>
              {m.role === 'user' ? (
                <div className={styles['user-text']} style={font}>
                  {m.content}
                </div>
              ) : (
                <LazyMarkdown2
                  keyid={m.id}
                  content={m.content}
                  reply
                  fontSize={fontSize}
                  fontFamily={fontFamily}
                />
              )}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
