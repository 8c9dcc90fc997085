import { memo, type SyntheticEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { IconButton } from '@/components/ui/icon-button';
import { ClearIcon, ExportIcon, ReturnIcon } from '@/components/ui/icons';
import { pressable } from '@/components/ui/pressable';
import { useMobileScreen } from '@/components/ui/window';
import type { ActionHandlers } from '@/components/markdown/actions';
import { Locale } from '@/locales';
import { chatKind, type HeaderLink } from '@/store/chat-kinds';
import { paletteText } from './palettes';
import styles from './chat.module.css';

const NBSP = '\u00a0';

interface ChatHeaderProps {
  ctype: string;
  topic: string;
  count: number;
  handlers: Required<ActionHandlers>;
  onTogglePalette: (text: string) => void;
  onClear: () => void;
  onExport: () => void;
}

function BackButton() {
  const navigate = useNavigate();
  return (
    <div className="window-action-button">
      <IconButton icon={<ReturnIcon />} bordered title={Locale.Chat.Actions.ChatList} onClick={() => navigate('/')} />
    </div>
  );
}

function QuickLink({ link, handlers, onTogglePalette }: { link: HeaderLink; handlers: Required<ActionHandlers>; onTogglePalette: (text: string) => void }) {
  const onPress = (event: SyntheticEvent) => {
    switch (link.kind) {
      case 'turn':
        return handlers.dosubmit(event, link.text);
      case 'hidden':
        return handlers.dosubmit_hid(event, link.text);
      case 'fill':
        return handlers.doinput(event, link.text);
      case 'palette':
        event.preventDefault();
        return onTogglePalette(paletteText(link.palette));
    }
  };
  return (
    <a className="linkin2" title={link.tooltip} {...pressable(onPress)}>
      {NBSP + link.emoji + NBSP}
    </a>
  );
}

/** Title block with the kind's quick links, the message count and the two window actions. */
export const ChatHeader = memo(function ChatHeader({ ctype, topic, count, handlers, onTogglePalette, onClear, onExport }: ChatHeaderProps) {
  const isMobile = useMobileScreen();
  const kindHeader = chatKind(ctype).header;
  const links = (list: HeaderLink[]) =>
    list.map((link) => <QuickLink key={link.emoji} link={link} handlers={handlers} onTogglePalette={onTogglePalette} />);

  return (
    <div className="window-header" data-tovak-drag-region>
      {isMobile && <BackButton />}
      <div className={`window-header-title ${styles['chat-body-title']}`}>
        <div className="window-header-main-title">
          {kindHeader.mainTitle ?? topic}
          {links(kindHeader.mainLinks)}
        </div>
        <div className="window-header-sub-title">
          {kindHeader.showCount ? <span className="window-header-sub-title-tj">{Locale.Chat.SubTitle(count)}</span> : '未知模块'}
          {links(kindHeader.subLinks)}
        </div>
      </div>
      <div className="window-actions">
        <div className="window-action-button">
          <IconButton icon={<ClearIcon />} bordered title="清空记录" aria="清空记录" onClick={onClear} />
        </div>
        <div className="window-action-button">
          <IconButton icon={<ExportIcon />} bordered title={Locale.Chat.Actions.Export} onClick={onExport} />
        </div>
      </div>
    </div>
  );
});
