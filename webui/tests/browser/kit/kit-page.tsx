// A page showing the UI kit on the global style sheet, for the theme checks. Bundled by ui-themes.test.ts.
import { createRoot } from 'react-dom/client';
import { askConfirm } from '../../../components/ui/confirm';
import { IconButton } from '../../../components/ui/icon-button';
import { CancelIcon, ConfirmIcon, ReloadIcon, SettingsIcon, UploadIcon } from '../../../components/ui/icons';
import { List, ListItem } from '../../../components/ui/list';
import { Select } from '../../../components/ui/select';
import { popToast } from '../../../components/ui/toast';
import { autoGrowTextArea, getCSSVar } from '../../../components/ui/window';
import { Locale } from '../../../locales';

function KitPage() {
  return (
    <div style={{ width: '100%', height: '100%', overflow: 'auto' }}>
      <div className="window-header">
        <div className="window-header-title">
          <div className="window-header-main-title">{Locale.Settings.Title}</div>
          <div className="window-header-sub-title">{Locale.Settings.SubTitle}</div>
        </div>
        <div className="window-actions">
          <div className="window-action-button">
            <IconButton icon={<ReloadIcon />} bordered aria="reload" />
          </div>
          <div className="window-action-button">
            <IconButton icon={<ConfirmIcon />} bordered type="primary" aria="confirm" />
          </div>
        </div>
      </div>
      <div style={{ padding: 20 }}>
        <List>
          <ListItem title={Locale.Settings.Theme} subTitle={Locale.Settings.SubTitle}>
            <Select defaultValue="light">
              <option value="dark">dark</option>
              <option value="light">light</option>
            </Select>
          </ListItem>
          <ListItem title={Locale.Settings.FontSize.Title} subTitle={Locale.Settings.FontSize.SubTitle}>
            <input type="range" min={10} max={22} defaultValue={13} />
          </ListItem>
          <ListItem title={Locale.Settings.Auto.Title} subTitle={Locale.Settings.Auto.SubTitle}>
            <input type="checkbox" defaultChecked />
          </ListItem>
          <ListItem title={Locale.Settings.FontFamily.Title}>
            <input type="text" placeholder={Locale.Settings.FontFamily.Placeholder} />
          </ListItem>
          <ListItem title={Locale.Settings.Sync.LocalState} subTitle={Locale.Settings.Sync.LearnLen(3)}>
            <div style={{ display: 'flex', gap: 10 }}>
              <IconButton icon={<UploadIcon />} text={Locale.UI.Export} bordered shadow />
              <IconButton icon={<CancelIcon />} text={Locale.Settings.Danger.Clear.Action3} type="danger" bordered />
            </div>
          </ListItem>
        </List>
        <div style={{ display: 'flex', gap: 20, alignItems: 'center' }}>
          <div id="dimmed-icon">
            <SettingsIcon />
          </div>
          <div id="kept-icon" className="no-dark">
            <SettingsIcon />
          </div>
          <span className="link">{Locale.Settings.Update.CheckUpdate}</span>
          <a className="linkin">{Locale.Chat.Actions.Copy}</a>
          <a className="linkin2">📋</a>
        </div>
        <textarea id="measured" style={{ width: 300, padding: '0 12px', fontSize: 14, marginTop: 20 }} />
      </div>
    </div>
  );
}

Object.assign(window, { kit: { popToast, askConfirm, autoGrowTextArea, getCSSVar } });
createRoot(document.getElementById('root')!).render(<KitPage />);
