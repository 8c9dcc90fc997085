import { IconButton } from '@/components/ui/icon-button';
import { ClearIcon, DownloadIcon, ReloadIcon, UploadIcon } from '@/components/ui/icons';
import { List, ListItem } from '@/components/ui/list';
import { Locale } from '@/locales';
import { useAppConfig } from '@/store/config';
import { clearUserData, exportUserData, importUserData, resetApp, setAutoboot, useSettingsPage } from './settings-model';
import styles from './settings.module.css';

function dataSizeText(kb: number): string {
  if (kb === -1) return Locale.Settings.Update.IsCheckact;
  if (kb === 0) return Locale.Settings.Sync.Ndata;
  return Locale.Settings.Sync.LearnLen(kb);
}

/** Start with the system, backup and the clear buttons. */
export function DataList() {
  const autoboot = useAppConfig((s) => s.autoboot);
  const learnedKb = useSettingsPage((s) => s.learnedKb);
  const clear = Locale.Settings.Danger.Clear;
  const sync = Locale.Settings.Sync;

  return (
    <List>
      <ListItem title={Locale.Settings.Auto.Title} subTitle={Locale.Settings.Auto.SubTitle}>
        <input
          type="checkbox"
          aria-label={Locale.Settings.Auto.Title}
          checked={autoboot}
          onChange={(e) => void setAutoboot(e.target.checked)}
        />
      </ListItem>
      <ListItem title={sync.LocalState} subTitle={dataSizeText(learnedKb)}>
        <div className={styles.buttons}>
          <IconButton icon={<UploadIcon />} text={Locale.UI.Export} aria={sync.LocalState + Locale.UI.Export} bordered onClick={() => void exportUserData()} />
          <IconButton icon={<DownloadIcon />} text={Locale.UI.Import} aria={sync.LocalState + Locale.UI.Import} bordered onClick={() => void importUserData()} />
        </div>
      </ListItem>
      <ListItem title={clear.Title} subTitle={clear.SubTitle}>
        <div className={styles.buttons}>
          <IconButton icon={<ClearIcon />} text={clear.Action0} bordered onClick={() => void clearUserData('1')} />
          <IconButton icon={<ClearIcon />} text={clear.Action1} bordered onClick={() => void clearUserData('2')} />
          <IconButton icon={<ReloadIcon />} text={clear.Action3} bordered onClick={() => void resetApp()} />
        </div>
      </ListItem>
    </List>
  );
}
