import { memo, useSyncExternalStore } from 'react';
import { cachedMk, fileEndpoint, subscribeRequestKey } from '@/client/connection';
import { CloseIcon, FileIcon } from '@/components/ui/icons';
import { Locale } from '@/locales';
import { fileName, type Attachment } from './attachments';
import styles from './chat.module.css';

/** A picture's thumbnail through the server's file route; a file icon while that route has no key yet. */
function Thumbnail({ path }: { path: string }) {
  const mk = useSyncExternalStore(subscribeRequestKey, cachedMk, cachedMk);
  const endpoint = fileEndpoint(mk);
  if (endpoint === null) return <FileIcon className={styles['attachment-icon']} />;
  return <img className={styles['attachment-thumb']} src={endpoint + encodeURIComponent(path)} alt="" draggable={false} />;
}

/** One chip per attachment: a thumbnail or a file icon, the name, and a remove button. */
export const AttachmentChips = memo(function AttachmentChips({
  attachments,
  onRemove,
}: {
  attachments: readonly Attachment[];
  onRemove: (path: string) => void;
}) {
  if (attachments.length === 0) return null;
  return (
    <ul className={styles['chat-input-attachments']} aria-label="附件">
      {attachments.map((a) => {
        const name = fileName(a.path);
        return (
          <li key={a.path} className={styles['attachment-chip']} title={a.path} data-attachment={a.picture ? 'picture' : 'file'}>
            {a.picture ? <Thumbnail path={a.path} /> : <FileIcon className={styles['attachment-icon']} />}
            <span className={styles['attachment-name']}>{name}</span>
            <button type="button" className={styles['attachment-remove']} aria-label={Locale.Chat.Attachments.Remove(name)} onClick={() => onRemove(a.path)}>
              <CloseIcon width={12} height={12} />
            </button>
          </li>
        );
      })}
    </ul>
  );
});
