import { Modal } from '@/components/ui/modal';
import { Locale } from '@/locales';
import type { Session } from '@/store/records';
import { Exporter } from './exporter';
import styles from './exporter.module.css';

/** The maximised "导出记录" dialog around the exporter. */
export function ExportDialog({ session, onClose }: { session: Session; onClose: () => void }) {
  return (
    <div className="modal-mask">
      <Modal
        title={Locale.Export.Title}
        onClose={onClose}
        defaultMax
        footer={<div className={styles['export-footer']}>{Locale.Exporter.Description.Title}</div>}
      >
        <div className={styles['export-content']}>
          <Exporter session={session} />
        </div>
      </Modal>
    </div>
  );
}
