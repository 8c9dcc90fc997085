import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The stores load from local storage when their module is first imported, so every case prepares storage,
// then imports fresh module instances.
async function loadStores() {
  vi.resetModules();
  const config = await import('./config');
  const update = await import('./update');
  const defaults = await import('./defaults');
  const sessions = await import('./sessions');
  return { ...config, ...update, ...defaults, ...sessions };
}

function stored(key: string) {
  const text = localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('config store', () => {
  it('starts with the defaults on an empty storage and writes nothing until the first change', async () => {
    const { useAppConfig } = await loadStores();
    expect(useAppConfig.getState()).toMatchObject({
      fontSize: 13,
      theme: 'light',
      sidebarWidth: 90,
      submitKey: 'Enter',
      modelConfig: { historyMessageCount: 6, getinfo: true },
    });
    expect(localStorage.length).toBe(0);

    useAppConfig.getState().update((config) => {
      config.fontSize = 15;
    });
    expect(stored('app-config')).toMatchObject({ state: { fontSize: 15, theme: 'light' }, version: 3.9 });
  });

  it('loads a version 1 record with only a theme as the defaults plus that theme', async () => {
    localStorage.setItem('app-config', JSON.stringify({ state: { theme: 'dark' }, version: 1 }));
    const { useAppConfig, DEFAULT_CONFIG } = await loadStores();
    const { lastUpdate: _loaded, ...state } = useAppConfig.getState();
    const { lastUpdate: _default, ...defaults } = DEFAULT_CONFIG;
    expect(state).toMatchObject({ ...defaults, theme: 'dark' });
    expect(stored('app-config').version).toBe(3.9);
  });

  it('closes an HTML result popup left open by the last run, whose title and text are gone', async () => {
    localStorage.setItem('app-config', JSON.stringify({ state: { theme: 'dark', showhtml: true }, version: 3.9 }));
    const { useAppConfig } = await loadStores();
    expect(useAppConfig.getState()).toMatchObject({ showhtml: false, theme: 'dark' });
    expect(stored('app-config').state).toMatchObject({ showhtml: false, theme: 'dark' });
  });

  it('keeps a stored modelConfig whole, and new masks copy it so', async () => {
    localStorage.setItem(
      'app-config',
      JSON.stringify({ state: { modelConfig: { historyMessageCount: 4 } }, version: 3.9 }),
    );
    const { useAppConfig, createEmptyMask } = await loadStores();
    expect(useAppConfig.getState().modelConfig).toEqual({ historyMessageCount: 4 });
    const mask = createEmptyMask();
    expect(mask.modelConfig).toEqual({ historyMessageCount: 4 });
    expect('getinfo' in mask.modelConfig).toBe(false);
    mask.modelConfig.historyMessageCount = 8;
    expect(useAppConfig.getState().modelConfig.historyMessageCount).toBe(4);
  });

  it('ignores garbage under "app-config" and replaces it at the next change', async () => {
    localStorage.setItem('app-config', '{{garbage');
    const { useAppConfig } = await loadStores();
    expect(useAppConfig.getState()).toMatchObject({ fontSize: 13, theme: 'light' });
    expect(localStorage.getItem('app-config')).toBe('{{garbage');
    useAppConfig.getState().update((config) => {
      config.theme = 'dark';
    });
    expect(stored('app-config')).toMatchObject({ state: { theme: 'dark', fontSize: 13 }, version: 3.9 });
  });
});

describe('update store', () => {
  it('sets the local and remote versions', async () => {
    const { useUpdateStore } = await loadStores();
    expect(useUpdateStore.getState()).toMatchObject({ version: 'v0.0.0', remoteVersion: '' });
    useUpdateStore.getState().setv('v1.2.0');
    useUpdateStore.getState().setremotev('v1.3.0');
    expect(stored('chat-update')).toEqual({
      state: { versionType: 'tag', lastUpdate: 0, version: 'v1.2.0', remoteVersion: 'v1.3.0', lastUpdateTime: 0 },
      version: 1,
    });
  });

  it('ignores a stored record of another version', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem('chat-update', JSON.stringify({ state: { version: 'v9' }, version: 0 }));
    const { useUpdateStore } = await loadStores();
    expect(useUpdateStore.getState().version).toBe('v0.0.0');
  });
});

describe('chat store loading', () => {
  const oldSession = (id: string, messageIds: string[]) => ({
    id,
    topic: '指令',
    ctype: '1',
    messages: messageIds.map((mid) => ({ id: mid, role: 'user', content: 'hi', date: '', updatad: 1, isEnd: true })),
    lastUpdate: 1,
    lastSummarizeIndex: 0,
    odllen: 0,
    mask: { id: 'm', avatar: '', name: '', model: '指令', context: [], modelConfig: { historyMessageCount: 6 } },
  });

  async function loadChatStore() {
    vi.resetModules();
    return (await import('./chat')).useChatStore;
  }

  it('writes a version 3 state back at once as 3.1 without other change', async () => {
    const state = { sessions: [oldSession('s1', ['a', 'b'])], currentSessionIndex: 0, lastUpdateTime: 5 };
    localStorage.setItem('tovakmate-store', JSON.stringify({ state, version: 3 }));
    const store = await loadChatStore();
    expect(stored('tovakmate-store')).toEqual({ state, version: 3.1 });
    expect(store.getState().sessions).toEqual(state.sessions);
  });

  it('gives every session and message of a 2.5 state a new identifier', async () => {
    const state = { sessions: [oldSession('s1', ['a', 'b']), oldSession('s2', ['c'])], currentSessionIndex: 1 };
    localStorage.setItem('tovakmate-store', JSON.stringify({ state, version: 2.5 }));
    const store = await loadChatStore();
    const sessions = store.getState().sessions;
    const ids = sessions.flatMap((s) => [s.id, ...s.messages.map((m) => m.id)]);
    expect(ids).toHaveLength(5);
    expect(new Set(ids).size).toBe(5);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(sessions.map((s) => s.messages.map((m) => m.content))).toEqual([['hi', 'hi'], ['hi']]);
    expect(stored('tovakmate-store').version).toBe(3.1);
  });
});
