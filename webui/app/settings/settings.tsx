'use client';
import { useEffect } from 'react';
import { IconButton } from '@/components/ui/icon-button';
import { ConfirmIcon } from '@/components/ui/icons';
import { Locale } from '@/locales';
import { preventContextMenu } from '../sidebar';
import { AppearanceList } from './appearance-list';
import { DataList } from './data-list';
import { KnowledgeList } from './knowledge-list';
import { watchKnowledge } from './knowledge-model';
import { MailList } from './mail-list';
import { loadMailAccount } from './mail-model';
import { McpList } from './mcp-list';
import { watchMcpServers } from './mcp-model';
import { ProviderList } from './provider-list';
import { openSettingsPage, saveIfDirty } from './settings-model';
import styles from './settings.module.css';

/** The settings page: look, version, model providers, the mail account, MCP servers, the knowledge base's folders, start with the system and the user's data. */
export function Settings() {
  useEffect(() => {
    openSettingsPage();
    void loadMailAccount();
    return watchKnowledge();
  }, []);
  // The MCP servers' states change on their own (start, failure, restart): read again while the page is open.
  useEffect(() => watchMcpServers(), []);

  return (
    <div className={styles.settings} onContextMenu={preventContextMenu} data-settings-page>
      <div className="window-header" data-tovak-drag-region>
        <div className="window-header-title">
          <div className="window-header-main-title">{Locale.Settings.Title}</div>
          <div className="window-header-sub-title">{Locale.Settings.SubTitle}</div>
        </div>
        <div className="window-actions">
          <div className="window-action-button" />
          <div className="window-action-button" />
          <div className="window-action-button">
            <IconButton icon={<ConfirmIcon />} bordered aria={Locale.UI.Close} onClick={saveIfDirty} />
          </div>
        </div>
      </div>
      <div className={styles.body}>
        <AppearanceList />
        <ProviderList />
        <MailList />
        <McpList />
        <KnowledgeList />
        <DataList />
      </div>
    </div>
  );
}
