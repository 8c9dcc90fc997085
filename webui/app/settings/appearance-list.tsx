import { IconButton } from '@/components/ui/icon-button';
import { ReloadIcon } from '@/components/ui/icons';
import { List, ListItem } from '@/components/ui/list';
import { ThreeDots } from '@/components/ui/loading-screen';
import { Select } from '@/components/ui/select';
import { Locale } from '@/locales';
import { useAppConfig } from '@/store/config';
import { THEMES } from '@/store/defaults';
import type { AppConfig } from '@/store/records';
import { useUpdateStore } from '@/store/update';
import { checkVersion, hasNewerVersion, useSettingsPage } from './settings-model';
import styles from './settings.module.css';

const THEME_NAMES = { dark: '深色', light: '浅色', auto: '跟随系统' } as const;
const MIN_FONT_SIZE = 10;
const MAX_FONT_SIZE = 22;

function setConfig(change: (config: AppConfig) => void) {
  useAppConfig.getState().update(change);
}

function VersionRow() {
  const version = useUpdateStore((s) => s.version);
  const remoteVersion = useUpdateStore((s) => s.remoteVersion);
  const checking = useSettingsPage((s) => s.checking);
  const updateUrl = useSettingsPage((s) => s.updateUrl);
  const texts = Locale.Settings.Update;
  const newer = hasNewerVersion(version, remoteVersion);

  const subTitle = checking ? texts.IsChecking : newer ? texts.FoundUpdate(remoteVersion) : texts.IsLatest;
  let control;
  if (checking) control = <ThreeDots />;
  else if (newer && updateUrl)
    control = (
      <a href={updateUrl} target="_blank" rel="noopener noreferrer" className="link">
        {texts.GoToUpdate}
      </a>
    );
  else control = <IconButton icon={<ReloadIcon />} text={texts.CheckUpdate} onClick={() => void checkVersion()} />;

  return (
    <ListItem title={texts.Version(version)} subTitle={subTitle}>
      {control}
    </ListItem>
  );
}

/** Theme, font and version. */
export function AppearanceList() {
  const theme = useAppConfig((s) => s.theme);
  const fontSize = useAppConfig((s) => s.fontSize);
  const fontFamily = useAppConfig((s) => s.fontFamily);

  return (
    <List>
      <ListItem title={Locale.Settings.Theme}>
        <Select
          aria-label={Locale.Settings.Theme}
          value={theme}
          onChange={(e) => setConfig((config) => void (config.theme = e.target.value as AppConfig['theme']))}
        >
          {THEMES.map((value) => (
            <option key={value} value={value}>
              {THEME_NAMES[value]}
            </option>
          ))}
        </Select>
      </ListItem>
      <ListItem title={Locale.Settings.FontSize.Title} subTitle={Locale.Settings.FontSize.SubTitle}>
        <div className={styles.range}>
          <span>{(fontSize ?? 13) + 'px'}</span>
          <input
            type="range"
            aria-label={Locale.Settings.FontSize.Title}
            min={MIN_FONT_SIZE}
            max={MAX_FONT_SIZE}
            step={1}
            value={fontSize ?? 13}
            onChange={(e) => setConfig((config) => void (config.fontSize = Math.round(Number(e.target.value))))}
          />
        </div>
      </ListItem>
      <ListItem title={Locale.Settings.FontFamily.Title} subTitle={Locale.Settings.FontFamily.SubTitle}>
        <input
          type="text"
          aria-label={Locale.Settings.FontFamily.Title}
          placeholder={Locale.Settings.FontFamily.Placeholder}
          value={fontFamily}
          onChange={(e) => setConfig((config) => void (config.fontFamily = e.target.value))}
        />
      </ListItem>
      <VersionRow />
    </List>
  );
}
