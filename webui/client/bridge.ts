/** File-type filter of the save dialog. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The object the Host injects into the page before any script runs. */
export interface TovakBridge {
  /** The loopback port the Host started the local agent server on. */
  serverPort?: number;
  /** Runs a named Host command; rejects with an Error whose message is the Host's error text. */
  invoke(name: string, args: object): Promise<unknown>;
  dialog: {
    /** Resolves with the chosen path, or null when the dialog was cancelled. */
    save(options: { defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null>;
  };
  fs: {
    writeTextFile(path: string, text: string): Promise<void>;
    writeBinaryFile(path: string, bytes: Uint8Array | number[]): Promise<void>;
  };
  clipboard: {
    writeText(text: string): Promise<void>;
  };
}

declare global {
  interface Window {
    __TOVAK__?: TovakBridge;
  }
}

export function getBridge(): TovakBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TOVAK__;
}

/** True inside the Host's window, false in a plain browser. */
export function isInApp(): boolean {
  return getBridge() !== undefined;
}

/** Runs a Host command. Outside the Host it rejects, as a command the Host cannot answer would. */
export function invokeHost<T>(name: string, args: object = {}): Promise<T> {
  const bridge = getBridge();
  if (!bridge) return Promise.reject(new Error('command ' + name + ' not available outside the app'));
  return bridge.invoke(name, args) as Promise<T>;
}

/** The event the Host sends when files from another program are dropped on the window. */
export const FILES_DROPPED_EVENT = 'tovak-files-dropped';

/** The paths of a drop: the event's detail is a JSON text of an array of path strings. */
export function droppedPaths(event: Event): string[] {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== 'string') return [];
  try {
    const parsed: unknown = JSON.parse(detail);
    return Array.isArray(parsed) ? parsed.filter((p): p is string => typeof p === 'string' && p !== '') : [];
  } catch {
    return [];
  }
}

/** Calls `handle` with the paths of every drop on the window until the returned function is called. */
export function onFilesDropped(handle: (paths: string[]) => void): () => void {
  const listener = (event: Event) => {
    const paths = droppedPaths(event);
    if (paths.length > 0) handle(paths);
  };
  document.addEventListener(FILES_DROPPED_EVENT, listener);
  return () => document.removeEventListener(FILES_DROPPED_EVENT, listener);
}

/** The event the Host sends when files from another program come over the window ("over") or leave it ("left"). */
export const FILES_DRAGGING_EVENT = 'tovak-files-dragging';

/** Calls `handle` with true while files are dragged over the window and false once they leave or drop. */
export function onFilesDragging(handle: (over: boolean) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (detail === 'over' || detail === 'left') handle(detail === 'over');
  };
  document.addEventListener(FILES_DRAGGING_EVENT, listener);
  return () => document.removeEventListener(FILES_DRAGGING_EVENT, listener);
}
