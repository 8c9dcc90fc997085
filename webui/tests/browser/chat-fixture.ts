import type { BrowserSession, StaticServer } from './harness';

/** Stored sessions and a recording double of the Host's bridge for chat-page tests. */

export const MIN = 60_000;

export interface SeedMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  /** Age of the last change in ms. */
  age?: number;
  isEnd?: boolean;
  streaming?: boolean;
  isFileStored?: boolean;
}

export function seedSession(ctype: string, messages: SeedMessage[]) {
  const now = Date.now();
  return {
    id: 'session-' + ctype,
    topic: ctype === '1' ? '指令' : 'Ai-Agent',
    ctype,
    messages: messages.map((m) => ({
      id: m.id,
      role: m.role,
      content: m.content,
      date: new Date(now - (m.age ?? 0)).toLocaleString(),
      updatad: now - (m.age ?? 0),
      isEnd: m.isEnd ?? true,
      isFileStored: m.isFileStored ?? false,
      ...(m.streaming ? { streaming: true } : {}),
    })),
    lastUpdate: now,
    lastSummarizeIndex: 0,
    odllen: messages.length,
    mask: { id: 'mask-' + ctype, avatar: '', name: '', model: '', context: [], modelConfig: { historyMessageCount: 6, getinfo: true } },
  };
}

export function numbered(count: number): SeedMessage[] {
  return Array.from({ length: count }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `message ${i}` }));
}

/** Records bridge calls in window.__calls and answers commands from sessionStorage "answers". */
export const BRIDGE_DOUBLE = `
  window.__calls = [];
  window.__TOVAK__ = {
    invoke(name, args) {
      window.__calls.push([name, args]);
      const answer = JSON.parse(sessionStorage.getItem('answers') || '{}')[name];
      if (answer === undefined && !(name in JSON.parse(sessionStorage.getItem('answers') || '{}'))) return Promise.reject(new Error('command ' + name + ' not found'));
      return Promise.resolve(answer);
    },
    // The save dialog answers with sessionStorage "savePath" (cancelled when absent).
    dialog: { save: async (options) => (window.__calls.push(['dialog.save', options]), sessionStorage.getItem('savePath')) },
    fs: {
      writeTextFile: async () => {},
      writeBinaryFile: async (path, bytes) => void window.__calls.push(['fs.writeBinaryFile', { path, bytes: Array.from(bytes) }]),
    },
    clipboard: { writeText: async (text) => void window.__calls.push(['clipboard.writeText', { text }]) },
  };
`;

/** Opens the app on a stored session list, with the given Host answers (null answers resolve). */
export async function openChat(session: BrowserSession, server: StaticServer, sessions: unknown[], extraAnswers: Record<string, unknown> = {}) {
  const answers = { get_mk: 'test-key', clear_session_dir: null, ...extraAnswers };
  const page = session.page;
  await page.goto(`${server.url}/404.html`);
  await page.evaluate(
    ([store, hostAnswers]) => {
      localStorage.clear();
      localStorage.setItem('tovakmate-store', store);
      sessionStorage.setItem('answers', hostAnswers);
    },
    [JSON.stringify({ state: { sessions, currentSessionIndex: 0, lastUpdateTime: 0 }, version: 3.1 }), JSON.stringify(answers)],
  );
  await page.goto(`${server.url}/index.html#/chat`);
  await page.waitForSelector('#chat-input');
  return page;
}
