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
