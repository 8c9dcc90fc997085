import { fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readBackupFile } from './clipboard';
import { IconButton } from './icon-button';
import { SettingsIcon } from './icons';
import { List, ListItem } from './list';
import { Select } from './select';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('IconButton', () => {
  it('is named by its label, tells its purpose on hover, and does nothing while disabled', () => {
    const onClick = vi.fn();
    const { getByRole, rerender } = render(<IconButton icon={<SettingsIcon />} aria="设置" title="打开设置" onClick={onClick} />);
    const button = getByRole('button', { name: '设置' });
    expect(button.title).toBe('打开设置');
    rerender(<IconButton icon={<SettingsIcon />} aria="设置" title="打开设置" onClick={onClick} disabled />);
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    rerender(<IconButton icon={<SettingsIcon />} aria="设置" title="打开设置" onClick={onClick} />);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('shows icon and text only when given; a primary icon is kept out of the dark dimming', () => {
    const onClick = vi.fn();
    const { container, getByRole } = render(
      <>
        <IconButton text="发送" type="primary" icon={<SettingsIcon />} aria="send" onClick={onClick} />
        <IconButton text="only text" />
      </>,
    );
    const [primary, plain] = container.querySelectorAll('button');
    expect(primary.querySelector('.icon-button-icon')!.classList.contains('no-dark')).toBe(true);
    expect(primary.querySelector('.icon-button-text')!.textContent).toBe('发送');
    expect(plain.querySelector('.icon-button-icon')).toBeNull();
    fireEvent.click(getByRole('button', { name: 'send' }));
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});

describe('List and Select', () => {
  it('lays out a row with title, sub-title, icon and control', () => {
    const { container } = render(
      <List id="l">
        <ListItem title="主题" subTitle="设置选项" icon={<SettingsIcon />} vertical>
          <Select defaultValue="light" aria-label="theme">
            <option value="dark">dark</option>
            <option value="light">light</option>
          </Select>
        </ListItem>
        <ListItem title="字体大小" />
      </List>,
    );
    const rows = container.querySelectorAll('.list > .list-item');
    expect(rows).toHaveLength(2);
    expect(rows[0].classList.contains('vertical')).toBe(true);
    expect(rows[0].querySelector('.list-header > .list-icon svg')).not.toBeNull();
    expect(rows[0].querySelector('.list-item-sub-title')!.textContent).toBe('设置选项');
    expect(rows[1].querySelector('.list-item-sub-title')).toBeNull();
    const wrapper = rows[0].querySelector('.select-with-icon')!;
    expect(wrapper.querySelector<HTMLSelectElement>('select.select-with-icon-select')!.value).toBe('light');
    expect(wrapper.querySelector('svg.select-with-icon-icon')).not.toBeNull();
  });
});

describe('readBackupFile', () => {
  function pickWith(files: File[] | 'cancel') {
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementationOnce(function (this: HTMLInputElement) {
      expect(this.type).toBe('file');
      expect(this.accept).toBe('.dat');
      if (files === 'cancel') {
        this.dispatchEvent(new Event('cancel'));
        return;
      }
      Object.defineProperty(this, 'files', { value: files });
      this.dispatchEvent(new Event('change'));
    });
  }

  it('resolves with the bytes of the chosen file', async () => {
    pickWith([new File([new Uint8Array([1, 2, 250])], 'Backup-1.dat')]);
    expect(await readBackupFile()).toEqual(new Uint8Array([1, 2, 250]));
  });

  it('resolves null when the chooser is cancelled', async () => {
    pickWith('cancel');
    expect(await readBackupFile()).toBeNull();
  });
});
