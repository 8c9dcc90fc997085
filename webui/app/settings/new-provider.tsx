import { useState } from 'react';
import { IconButton } from '@/components/ui/icon-button';
import { CancelIcon, ConfirmIcon } from '@/components/ui/icons';
import { showModal } from '@/components/ui/modal';
import { Select } from '@/components/ui/select';
import { Locale } from '@/locales';
import { PROVIDER_PRESETS, findPreset, type ProviderPreset } from './provider-presets';

export const NEW_PROVIDER_TITLE = '新建模型服务商';
const PRESET_LABEL = '预设';
const CUSTOM = '';

export interface NewProvider {
  name: string;
  /** The known service it is made from, whatever name the user gave it. */
  preset?: ProviderPreset;
}

function NewProviderForm({ onDone }: { onDone: (chosen: NewProvider | null) => void }) {
  const [name, setName] = useState('');
  const [presetName, setPresetName] = useState(CUSTOM);
  const confirm = () => {
    const trimmed = name.trim();
    const preset = findPreset(presetName);
    onDone(trimmed ? { name: trimmed, preset } : null);
  };
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 20 }}>
      <Select
        aria-label={PRESET_LABEL}
        value={presetName}
        onChange={(e) => {
          setPresetName(e.target.value);
          if (e.target.value !== CUSTOM) setName(e.target.value);
        }}
      >
        <option value={CUSTOM}>自定义</option>
        {PROVIDER_PRESETS.map((preset) => (
          <option key={preset.name} value={preset.name}>
            {preset.name}
          </option>
        ))}
      </Select>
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

/**
 * Asks for the name of a new provider, optionally made from a known service; resolves with it, or null when
 * cancelled or left empty.
 */
export function askNewProvider(): Promise<NewProvider | null> {
  return new Promise((resolve) => {
    const done = (chosen: NewProvider | null) => {
      resolve(chosen);
      remove();
    };
    const remove = showModal({
      title: NEW_PROVIDER_TITLE,
      children: <NewProviderForm onDone={done} />,
      onClose: () => resolve(null),
      maximisable: false,
    });
  });
}
