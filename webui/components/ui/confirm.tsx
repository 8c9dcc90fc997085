'use client';

import type { ReactNode } from 'react';
import { Locale } from '../../locales';
import { IconButton } from './icon-button';
import { CancelIcon, ConfirmIcon } from './icons';
import { showModal } from './modal';

/**
 * Asks a yes/no question in a dialog titled "确认". "确认" resolves true, "取消" false. Closing the dialog with
 * its close icon or Escape removes it without resolving, so whoever waits does nothing.
 */
export function askConfirm(content: ReactNode): Promise<boolean> {
  return new Promise((resolve) => {
    const answer = (value: boolean) => {
      resolve(value);
      remove();
    };
    const remove = showModal({
      title: Locale.UI.Confirm,
      children: content,
      maximisable: false,
      actions: [
        <IconButton
          key="cancel"
          text={Locale.UI.Cancel}
          icon={<CancelIcon />}
          bordered
          shadow
          tabIndex={0}
          onClick={() => answer(false)}
        />,
        <IconButton
          key="confirm"
          text={Locale.UI.Confirm}
          type="primary"
          icon={<ConfirmIcon />}
          bordered
          shadow
          autoFocus
          tabIndex={0}
          onClick={() => answer(true)}
        />,
      ],
    });
  });
}
