import { Modal } from '@/components/ui/modal';
import { Locale } from '@/locales';
import styles from './chat.module.css';

/** The export dialog frame; message selection and the picture preview go inside it. */
export function ExportDialog({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-mask">
      <Modal title={Locale.Export.Title} onClose={onClose} defaultMax footer={<div>{Locale.Exporter.Description.Title}</div>}>
        <div className={styles['export-placeholder']}>暂不可用</div>
      </Modal>
    </div>
  );
}
