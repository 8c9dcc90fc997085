/** Page script for the Chromium run: the real store, with a Host double that accepts session files. */
import { streamOnce } from './stream-core';

declare global {
  interface Window {
    runStream: typeof streamOnce;
  }
}

window.__TOVAK__ = { invoke: async () => '/data/4/session' } as unknown as NonNullable<Window['__TOVAK__']>;
window.runStream = streamOnce;
