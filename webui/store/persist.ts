import { create } from 'zustand';
import { combine, persist, type PersistStorage, type StorageValue } from 'zustand/middleware';

/** Fields and operations that every persistent store gets from the builder. */
export interface PersistedStoreExtras<T> {
  /** Milliseconds since 1970 of the last `markUpdate` or `update`. */
  lastUpdateTime: number;
  markUpdate: () => void;
  /**
   * Hands a JSON deep copy of the persistable state to `updater`, which changes it in place; the copy then
   * replaces the state in one change. An updater that throws leaves the state untouched; its error reaches
   * the caller.
   */
  update: (updater: (state: T & { lastUpdateTime: number }) => void) => void;
}

export type SetStoreState<S> = (partial: Partial<S> | ((state: S) => Partial<S>)) => void;
export type GetStoreState<S> = () => S;

/**
 * Control over when a store's changes reach storage. Every change is written at once, except changes made
 * inside `coalesced`: those are held and written together at most once per interval, so a fast series of
 * changes (a streaming reply) costs one whole-store write per interval instead of one per change. A store
 * whose writes are slow (a large one) stretches the interval to a multiple of its last write's duration,
 * which keeps the share of time spent writing small however large the store grows.
 */
export interface StoreWrites {
  /**
   * Runs `change` (which sets state) with its write held back; the newest held state is written when the
   * interval ends. `onFailure` gets the error if that late write fails, as nobody is there to catch it.
   */
  coalesced(change: () => void, onFailure: (error: unknown) => void): void;
  /** Writes the held state now, if any. A failed write is raised to the caller. */
  flush(): void;
}

export interface PersistStoreOptions {
  /** Storage key. */
  name: string;
  version: number;
  /** Gets the stored state and its stored version; returns the state to load (it is written back at once). */
  migrate?: (persistedState: unknown, version: number) => unknown;
  /** Storage to use instead of the page's local storage (tests). */
  storage?: Storage | null;
  /** Shortest time a change made through `StoreWrites.coalesced` waits for its write; 1000 ms when absent. */
  coalesceMs?: number;
  /** Clock of the write durations (tests); `performance.now` when absent. */
  now?: () => number;
  /** Told of every write that reaches storage, accepted or refused as full, before a refusal is raised. */
  onWrite?: (outcome: WriteOutcome) => void;
}

/** How a write went: the bytes storage counts for its key and value, and whether storage refused it as full. */
export interface WriteOutcome {
  bytes: number;
  refused: boolean;
}

/** Bytes local storage counts for a text: one per character, two per character once any lies outside Latin-1. */
export function storedBytes(text: string): number {
  return /[^\u0000-\u00ff]/.test(text) ? text.length * 2 : text.length;
}

function isQuotaError(error: unknown): boolean {
  return error instanceof DOMException && (error.name === 'QuotaExceededError' || error.code === 22);
}

const DEFAULT_COALESCE_MS = 1000;
/**
 * A held write waits at least this many times as long as the last write took: at most about a tenth of a
 * stream's time goes to writing. A store of 8 MiB, written in about 400 ms, is then written every 4 s.
 */
const WRITE_SPACING = 10;

/** What the builder's persistence calls: the storage, and the gate that decides when a write happens. */
interface GatedStorage<S> extends PersistStorage<S> {
  writes: StoreWrites;
}

/**
 * Puts a gate in front of `inner`: writes go through at once unless they come from a coalesced change, in
 * which case only the newest is kept and written when the interval ends, by `flush`, or when the page is hidden
 * or left. A later immediate write supersedes a held one. The held value refers to the live sessions, so
 * writing it late stores the newest messages of a session (a message's change replaces its session's list).
 */
function gateWrites<S>(inner: PersistStorage<S>, options: PersistStoreOptions): GatedStorage<S> {
  const interval = options.coalesceMs ?? DEFAULT_COALESCE_MS;
  const now = options.now ?? (() => performance.now());
  let lastWriteMs = 0;
  let coalescing: ((error: unknown) => void) | null = null;
  let held: { name: string; value: StorageValue<S>; onFailure: (error: unknown) => void } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const write = (name: string, value: StorageValue<S>) => {
    const start = now();
    try {
      return inner.setItem(name, value);
    } finally {
      lastWriteMs = now() - start;
    }
  };
  const flush = () => {
    cancelTimer();
    if (!held) return;
    const { name, value } = held;
    held = null;
    write(name, value);
  };
  const flushFromTimer = () => {
    const onFailure = held?.onFailure;
    try {
      flush();
    } catch (error) {
      onFailure?.(error);
    }
  };
  const flushOnLeave = () => {
    if (held) flushFromTimer();
  };
  if (typeof window !== 'undefined') {
    // A normal close or reload, and a page sent to the background, take the held change with them. The
    // Host asks the page to close before it destroys the window, which runs beforeunload.
    window.addEventListener('beforeunload', flushOnLeave);
    window.addEventListener('pagehide', flushOnLeave);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flushOnLeave();
    });
  }

  return {
    getItem: (name) => inner.getItem(name),
    removeItem: (name) => inner.removeItem(name),
    setItem(name, value) {
      if (!coalescing) {
        cancelTimer();
        held = null;
        return write(name, value);
      }
      held = { name, value, onFailure: coalescing };
      timer ??= setTimeout(flushFromTimer, Math.max(interval, WRITE_SPACING * lastWriteMs));
    },
    writes: {
      coalesced(change, onFailure) {
        coalescing = onFailure;
        try {
          change();
        } finally {
          coalescing = null;
        }
      },
      flush,
    },
  };
}

/** Writes of a store that has no storage: nothing to hold, nothing to flush. */
const directWrites: StoreWrites = {
  coalesced: (change) => change(),
  flush: () => undefined,
};

type BaseState<T> = T & { lastUpdateTime: number };
/** What `set` and `get` of the methods see: the plain fields and the builder's extras. */
export type StoreState<T> = T & PersistedStoreExtras<T>;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Opens the given storage as a JSON store. When the storage cannot be reached the store is built without one:
 * it then lives in memory only and warns at each change.
 */
function openStorage<S>(
  getStorage: () => Storage | null | undefined,
  onWrite: PersistStoreOptions['onWrite'],
): PersistStorage<S> | undefined {
  let storage: Storage;
  try {
    const candidate = getStorage();
    if (!candidate) return undefined;
    // Some web views expose the object but refuse access to it.
    candidate.getItem('');
    storage = candidate;
  } catch {
    return undefined;
  }
  return {
    getItem: (name) => {
      const text = storage.getItem(name);
      return text === null ? null : (JSON.parse(text) as StorageValue<S>);
    },
    // Synchronous on purpose: a failed write (full storage) is raised to whoever made the change.
    setItem: (name, value) => {
      const text = JSON.stringify(value);
      const bytes = storedBytes(name) + storedBytes(text);
      try {
        storage.setItem(name, text);
      } catch (error) {
        if (isQuotaError(error)) onWrite?.({ bytes, refused: true });
        throw error;
      }
      onWrite?.({ bytes, refused: false });
    },
    removeItem: (name) => storage.removeItem(name),
  };
}

/**
 * Shallow merge of a loaded state over the current one. A stored value that is not an object contributes
 * nothing, and stored fields never replace the store's operations.
 */
function mergeStored<S extends object>(persisted: unknown, current: S): S {
  if (!isPlainObject(persisted)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const [key, value] of Object.entries(persisted)) {
    if (typeof merged[key] !== 'function') merged[key] = value;
  }
  return merged as S;
}

function defaultStorage(): Storage | null {
  return typeof window === 'undefined' ? null : window.localStorage;
}

/**
 * Builds an observable store whose plain fields are written as a whole to storage after every change,
 * under {"state": fields, "version": version}; the operations may hold back the writes of fast series of
 * changes (`StoreWrites`). The stored state is loaded synchronously when the store is built:
 * the same version (or a version that is not a number) is taken as it is; another version goes through
 * `migrate`, or is dropped with an error when there is none. Loaded top-level fields replace the initial ones.
 */
export function createPersistStore<T extends object, M extends object>(
  initialState: T,
  // `set` and `get` are typed without the operations so that `M` is inferred from the result alone.
  methods: (set: SetStoreState<StoreState<T>>, get: GetStoreState<StoreState<T>>, writes: StoreWrites) => M,
  options: PersistStoreOptions,
) {
  type FullState = StoreState<T> & M;
  const opened = openStorage<FullState>(
    () => (options.storage === undefined ? defaultStorage() : options.storage),
    options.onWrite,
  );
  const storage = opened && gateWrites(opened, options);
  const writes = storage?.writes ?? directWrites;
  const initializer = combine({ ...initialState, lastUpdateTime: 0 } as BaseState<T>, (set, get) => {
    const setState = set as unknown as SetStoreState<StoreState<T>>;
    const getState = get as unknown as GetStoreState<StoreState<T>>;
    const extras: Omit<PersistedStoreExtras<T>, 'lastUpdateTime'> = {
      markUpdate() {
        setState({ lastUpdateTime: Date.now() } as Partial<StoreState<T>>);
      },
      update(updater) {
        const copy = JSON.parse(JSON.stringify(getState())) as BaseState<T>;
        updater(copy);
        setState({ ...copy, lastUpdateTime: Date.now() } as Partial<StoreState<T>>);
      },
    };
    return { ...methods(setState, getState, writes), ...extras };
  });
  return create(
    persist(initializer, {
      name: options.name,
      version: options.version,
      storage,
      migrate: options.migrate as ((state: unknown, version: number) => FullState) | undefined,
      merge: mergeStored,
    }),
  );
}
