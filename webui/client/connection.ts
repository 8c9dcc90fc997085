/**
 * Where the local agent server is and the request key every call to it carries, and the page's one
 * server client built from both (`serverApi`). The key is asked of the Host once and kept for the
 * page's life.
 */
import { createServerApi } from './api';
import { getBridge, invokeHost, isInApp } from './bridge';

/** The app's fixed server address, used when the Host names no port of its own. */
export const SERVER_BASE_URL = 'http://127.0.0.1:29210';

let serverBaseOverride: string | null = null;

/** Points the client at another server; for tests only. */
export function setServerBaseForTests(base: string | null): void {
  serverBaseOverride = base;
}

/**
 * The server's address: a test's override, else the port the Host names (a test run's own port), else
 * the app's fixed one.
 */
function serverBase(): string {
  if (serverBaseOverride !== null) return serverBaseOverride;
  const port = getBridge()?.serverPort;
  if (typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536) {
    return `http://127.0.0.1:${port}`;
  }
  return SERVER_BASE_URL;
}

export function serverUrl(pathAndQuery: string): string {
  return serverBase() + pathAndQuery;
}

/** Request key from the Host's `get_mk`; "" until fetched or when the Host cannot give it. */
let requestKey = '';
let pending: Promise<string> | null = null;
const requestKeyListeners = new Set<() => void>();

/** The cached request key, at once; "" while it is not known. */
export function cachedMk(): string {
  return requestKey;
}

/** Keeps the request key and tells the views that wait for it (file sources need it). */
export function setRequestKey(mk: string): void {
  requestKey = mk;
  for (const listener of requestKeyListeners) listener();
}

export function subscribeRequestKey(listener: () => void): () => void {
  requestKeyListeners.add(listener);
  return () => requestKeyListeners.delete(listener);
}

/**
 * The request key, fetched from the Host the first time a server call needs it and cached.
 * Outside the Host, or when the Host cannot give it, requests carry "".
 */
export function ensureMk(): Promise<string> {
  if (requestKey || !isInApp()) return Promise.resolve(requestKey);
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
        return requestKey;
      });
  }
  return pending;
}

/**
 * The page's server client. The address is read at every call, so a test's override takes effect at
 * once; every call waits for the request key.
 */
export const serverApi = createServerApi({
  baseUrl: serverBase,
  key: ensureMk,
});

/**
 * The file endpoint for media sources with the cached key; null inside the app while the key is not
 * known yet (a source without it would be refused).
 */
export function fileEndpoint(mk: string): string | null {
  return mk || !isInApp() ? serverApi.fileEndpoint(mk) : null;
}
