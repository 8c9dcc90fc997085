import { useState } from 'react';
import { IconButton } from '@/components/ui/icon-button';
import { CancelIcon, ConfirmIcon } from '@/components/ui/icons';
import { showModal } from '@/components/ui/modal';
import { Locale } from '@/locales';

export const NEW_PROVIDER_TITLE = '新建模型服务商';

function NameField({ onDone }: { onDone: (name: string | null) => void }) {
  const [name, setName] = useState('');
  const confirm = () => onDone(name.trim() || null);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 20 }}>
      <input
        type="text"
        autoFocus
        aria-label="模型服务商名称"
        placeholder="模型服务商名称"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && confirm()}
      />
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 10 }}>
        <IconButton text={Locale.UI.Cancel} icon={<CancelIcon />} bordered shadow onClick={() => onDone(null)} />
        <IconButton text={Locale.UI.Confirm} type="primary" icon={<ConfirmIcon />} bordered shadow onClick={confirm} />
      </div>
    </div>
  );
}

/** Asks for the name of a new provider; resolves with it, or null when cancelled or left empty. */
export function askProviderName(): Promise<string | null> {
  return new Promise((resolve) => {
    const done = (name: string | null) => {
      resolve(name);
      remove();
    };
    const remove = showModal({
      title: NEW_PROVIDER_TITLE,
      children: <NameField onDone={done} />,
      onClose: () => resolve(null),
    });
  });
}
