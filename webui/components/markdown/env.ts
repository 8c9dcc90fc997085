/**
 * Everything the renderer takes from the rest of the application: settings,
 * the current chat kind, the Host bridge, toasts and the clipboard.
 */
import { useShallow } from 'zustand/react/shallow';
import { useAppConfig } from '@/store/config';

export { invokeHost, isInApp } from '@/client/bridge';
export { popToast } from '@/components/ui/toast';
export { copyToClipboard } from '@/components/ui/clipboard';

export function useThemeSetting(): string {
  return useAppConfig((config) => config.theme);
}

export function useCodeFont(): { fontFamily: string; fontSize: number } {
  return useAppConfig(useShallow((config) => ({ fontFamily: config.fontFamily, fontSize: config.fontSize })));
}

export { currentCtype } from './current-ctype';
