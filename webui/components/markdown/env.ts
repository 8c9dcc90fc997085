/**
 * Everything the renderer takes from the rest of the application: settings,
 * the server's addresses, the Host bridge, toasts and the clipboard. The chat kind comes from the page
 * (`ChatKindContext`).
 */
import { useSyncExternalStore } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { cachedMk, serverApi, subscribeRequestKey } from '@/client/connection';
import { useAppConfig } from '@/store/config';

export { invokeHost, isInApp } from '@/client/bridge';
export { fileEndpoint, serverUrl } from '@/client/connection';
export { popToast } from '@/components/ui/toast';
export { copyToClipboard } from '@/components/ui/clipboard';

/** GET of a "tovak@" action link's address (the server's own ones carry the request key). */
export const fetchActionLink = (address: string): Promise<string> => serverApi.fetchActionLink(address);

export function useThemeSetting(): string {
  return useAppConfig((config) => config.theme);
}

export function useCodeFont(): { fontFamily: string; fontSize: number } {
  return useAppConfig(useShallow((config) => ({ fontFamily: config.fontFamily, fontSize: config.fontSize })));
}

/** The cached request key; "" until the Host has given it. */
export function useRequestKey(): string {
  return useSyncExternalStore(
    subscribeRequestKey,
    cachedMk, cachedMk
  );
}
