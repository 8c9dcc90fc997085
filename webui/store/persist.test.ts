import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPersistStore } from './persist';

/** A Storage over a Map that records writes and can be told to refuse them. */
class MemoryStorage implements Storage {
  items = new Map<string, string>();
  writes: string[] = [];
  full = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.full) throw new DOMException('storage full', 'QuotaExceededError');
    this.writes.push(key);
    this.items.set(key, value);
  }
  stored(key: string) {
    return JSON.parse(this.items.get(key)!);
  }
}

function counterStore(storage: Storage | null, migrate?: (state: unknown, version: number) => unknown) {
  return createPersistStore(
    { count: 0, label: 'a', nested: { x: 1 } as { x: number; y?: number } },
    (set, get) => ({
      increment() {
        set({ count: get().count + 1 });
      },
    }),
    { name: 'counter', version: 2, migrate, storage },
  );
}

describe('createPersistStore', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('starts from the initial state and writes nothing when storage is empty', () => {
    const store = counterStore(storage);
    expect(store.getState()).toMatchObject({ count: 0, label: 'a', lastUpdateTime: 0 });
    expect(storage.writes).toEqual([]);
  });

  it('writes the whole plain state synchronously after every change', () => {
    const store = counterStore(storage);
    store.getState().increment();
    store.getState().increment();
    store.setState({ label: 'b' });
    expect(storage.writes).toHaveLength(3);
    expect(storage.stored('counter')).toEqual({
      state: { count: 2, label: 'b', nested: { x: 1 }, lastUpdateTime: 0 },
      version: 2,
    });
  });

  it('notifies subscribers until they unsubscribe', () => {
    const store = counterStore(storage);
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    store.getState().increment();
    unsubscribe();
    store.getState().increment();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(listener.mock.calls[0][0].count).toBe(1);
  });

  it('re-renders a component through the selector hook', () => {
    const store = counterStore(storage);
    const { result } = renderHook(() => store((state) => state.count));
    expect(result.current).toBe(0);
    act(() => store.getState().increment());
    expect(result.current).toBe(1);
  });

  it.each([2, 'old', undefined])('takes a stored state of version %j (the same, or not a number) as it is', (version) => {
    storage.items.set('counter', JSON.stringify({ state: { count: 7, nested: { y: 2 } }, version }));
    const store = counterStore(storage);
    // Top-level fields replace the initial ones whole; absent ones keep their initial values.
    expect(store.getState()).toMatchObject({ count: 7, label: 'a', nested: { y: 2 } });
    expect(store.getState().nested.x).toBeUndefined();
    expect(storage.writes).toEqual([]);
  });

  it('migrates another version and writes the result back at once', () => {
    storage.items.set('counter', JSON.stringify({ state: { count: 3 }, version: 1 }));
    const migrate = vi.fn((state: unknown) => ({ ...(state as object), label: 'migrated' }));
    const store = counterStore(storage, migrate);
    expect(migrate).toHaveBeenCalledWith({ count: 3 }, 1);
    expect(store.getState()).toMatchObject({ count: 3, label: 'migrated' });
    expect(storage.stored('counter')).toMatchObject({ state: { count: 3, label: 'migrated' }, version: 2 });
  });

  it('drops a stored state of another version when there is no migration', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    storage.items.set('counter', JSON.stringify({ state: { count: 3 }, version: 1 }));
    const store = counterStore(storage);
    expect(store.getState().count).toBe(0);
    expect(error).toHaveBeenCalled();
  });

  it.each([
    ['not json {'],
    ['"a string"'],
    ['[1,2]'],
    ['{"state": "abc", "version": 2}'],
    ['{"state": {"increment": 1, "update": "x"}, "version": 2}'],
  ])(
    'ignores the unusable stored text %s and replaces it at the next change',
    (text) => {
      storage.items.set('counter', text);
      const store = counterStore(storage);
      expect(store.getState()).toMatchObject({ count: 0, label: 'a', nested: { x: 1 } });
      expect(Object.keys(store.getState())).not.toContain('0');
      store.getState().increment();
      expect(storage.stored('counter').state.count).toBe(1);
    },
  );

  it('update works on a JSON copy, sets lastUpdateTime and keeps the operations', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    const store = counterStore(storage);
    const before = store.getState().nested;
    store.getState().update((state) => {
      state.nested.x = 5;
      state.count = 9;
    });
    expect(before).toEqual({ x: 1 });
    expect(store.getState()).toMatchObject({ count: 9, nested: { x: 5 }, lastUpdateTime: 1234 });
    store.getState().increment();
    expect(store.getState().count).toBe(10);
    store.getState().markUpdate();
    expect(storage.stored('counter').state.lastUpdateTime).toBe(1234);
  });

  it('an updater that throws leaves the state and the storage unchanged', () => {
    const store = counterStore(storage);
    const before = store.getState();
    expect(() =>
      store.getState().update((state) => {
        state.count = 100;
        state.nested.x = 100;
        throw new Error('half done');
      }),
    ).toThrow('half done');
    expect(store.getState()).toBe(before);
    expect(store.getState()).toMatchObject({ count: 0, nested: { x: 1 } });
    expect(storage.writes).toEqual([]);
  });

  it('raises a failed write to the caller and keeps the change in memory', () => {
    const store = counterStore(storage);
    storage.full = true;
    expect(() => store.getState().increment()).toThrow(/storage full/);
    expect(() => store.setState({ label: 'z' })).toThrow(/storage full/);
    expect(store.getState()).toMatchObject({ count: 1, label: 'z' });
    expect(storage.items.has('counter')).toBe(false);
  });

  it('tells onWrite of each write: the bytes storage counts, and a refusal before it is raised', () => {
    const outcomes: { bytes: number; refused: boolean }[] = [];
    const store = createPersistStore({ text: 'abc' }, () => ({}), {
      name: 'k',
      version: 1,
      storage,
      onWrite: (outcome) => outcomes.push(outcome),
    });
    store.setState({ text: 'abc' });
    store.setState({ text: '文字' });
    storage.full = true;
    expect(() => store.setState({ text: '文字!' })).toThrow(/storage full/);
    const length = (text: string) => JSON.stringify({ state: { text, lastUpdateTime: 0 }, version: 1 }).length;
    // Latin-1 text counts one byte a character; one Chinese character makes every character count two.
    expect(outcomes).toEqual([
      { bytes: 1 + length('abc'), refused: false },
      { bytes: 1 + 2 * length('文字'), refused: false },
      { bytes: 1 + 2 * length('文字!'), refused: true },
    ]);
  });

  it.each(['absent', 'refusing'] as const)('works in memory only, warning at each change, when storage is %s', (kind) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const refusing = new MemoryStorage();
    refusing.getItem = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    const store = counterStore(kind === 'absent' ? null : refusing);
    store.getState().increment();
    store.getState().increment();
    expect(store.getState().count).toBe(2);
    expect(warn).toHaveBeenCalledTimes(2);
    expect(refusing.writes).toEqual([]);
  });

  describe('coalesced writes', () => {
    function streamingStore(now?: () => number) {
      return createPersistStore(
        { text: '' },
        (set, _get, writes) => ({
          stream(text: string) {
            writes.coalesced(() => set({ text }), () => undefined);
          },
          end(text: string) {
            set({ text });
          },
        }),
        { name: 'reply', version: 1, storage, coalesceMs: 500, now },
      );
    }

    it.each([
      ['the page is left', () => window.dispatchEvent(new Event('pagehide'))],
      ['the page is asked to close', () => window.dispatchEvent(new Event('beforeunload'))],
      [
        'the page is hidden',
        () => {
          vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
          document.dispatchEvent(new Event('visibilitychange'));
        },
      ],
    ])('hold the newest state until %s', (_name, leave) => {
      const store = streamingStore();
      store.getState().stream('a');
      store.getState().stream('ab');
      expect(storage.writes).toEqual([]);
      leave();
      expect(storage.writes).toEqual(['reply']);
      expect(storage.stored('reply').state.text).toBe('ab');
    });

    it.each([
      ['a fast write keeps the interval', 0, 500],
      ['a write of a twentieth of the interval keeps it', 25, 500],
      ['a slow write stretches it to ten times its duration', 200, 2000],
    ])('wait after the last write: %s', (_name, writeMs, expectedWait) => {
      vi.useFakeTimers();
      try {
        let clock = 0;
        const setItem = storage.setItem.bind(storage);
        storage.setItem = (key, value) => {
          clock += writeMs;
          setItem(key, value);
        };
        const store = streamingStore(() => clock);
        store.getState().end('start');
        store.getState().stream('a');
        store.getState().stream('ab');
        vi.advanceTimersByTime(expectedWait - 1);
        expect(storage.writes).toEqual(['reply']);
        vi.advanceTimersByTime(1);
        expect(storage.writes).toEqual(['reply', 'reply']);
        expect(storage.stored('reply').state.text).toBe('ab');
      } finally {
        vi.useRealTimers();
      }
    });

    it('give way to an immediate write, which takes the held change along', () => {
      vi.useFakeTimers();
      try {
        const store = streamingStore();
        store.getState().stream('a');
        store.getState().end('done');
        vi.advanceTimersByTime(500);
        window.dispatchEvent(new Event('pagehide'));
        expect(storage.writes).toEqual(['reply']);
        expect(storage.stored('reply').state.text).toBe('done');
      } finally {
        vi.useRealTimers();
      }
    });
  });
});
