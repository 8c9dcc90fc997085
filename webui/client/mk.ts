import { globalData, setRequestKey } from '../store/global-data';
import { invokeHost, isInApp } from './bridge';

let pending: Promise<string> | null = null;

/**
 * The request key, fetched from the Host the first time a server call needs it and kept in `globalData.mk`.
 * Outside the Host, or when the Host cannot give it, requests carry "".
 */
export function ensureMk(): Promise<string> {
  if (globalData.mk || !isInApp()) return Promise.resolve(globalData.mk);
  if (!pending) {
    pending = invokeHost<unknown>('get_mk', {})
      .then(
        (mk) => {
          setRequestKey(typeof mk === 'string' ? mk : '');
        },
        (error: unknown) => {
          console.error('[mk] get_mk failed:', error);
        },
      )
      .then(() => {
        pending = null;
        return globalData.mk;
      });
  }
  return pending;
}
