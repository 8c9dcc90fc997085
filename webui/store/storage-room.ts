/**
 * Keeping the chat store inside the web view's local storage limit. The store is written whole under one
 * key, and a write over the origin's limit is refused (the old value stays). Instead of losing messages, the
 * oldest message texts move into the Host's session files, where the chat view reads file-stored texts from
 * anyway, and the store is written again.
 */
import type { WriteOutcome } from './persist';
import type { Message, Session } from './records';

/** WebKitGTK's local storage per origin; the limit assumed until storage refuses a smaller write. */
export const ASSUMED_LIMIT_BYTES = 5 * 1024 * 1024;

/**
 * Share of the limit kept free for the writes between two passes: a reply that is still arriving cannot
 * move, and at 640 KiB it may grow by about 300,000 Chinese characters before storage refuses it.
 */
const HEADROOM_SHARE = 1 / 8;

/** Host calls of a pass that run at the same time. */
const PARALLEL_MOVES = 8;

export interface TextMove {
  message: Message;
  /** The session's kind: the folder of its session file. */
  ctype: string;
  /** The Host already holds the text: leaving the store costs no Host call. */
  inFile: boolean;
}

/** The ended messages whose text may leave the store: texts already in a file first, then the rest, each oldest first. */
function movable(sessions: readonly Session[]): TextMove[] {
  const found: TextMove[] = [];
  for (const session of sessions) {
    for (const message of session.messages) {
      if (!message.isEnd || message.streaming || message.content === '') continue;
      found.push({ message, ctype: session.ctype, inFile: message.isFileStored });
    }
  }
  // A stable sort: messages of the same moment keep their order in the list.
  return found.sort((a, b) => Number(b.inFile) - Number(a.inFile) || a.message.updatad - b.message.updatad);
}

/**
 * The texts that leave the store to free `chars` characters, in the order they go. `enough` is false when
 * all movable texts together free less.
 */
export function textsToMove(sessions: readonly Session[], chars: number): { moves: TextMove[]; enough: boolean } {
  const moves: TextMove[] = [];
  let freed = 0;
  for (const move of movable(sessions)) {
    if (freed >= chars) break;
    moves.push(move);
    freed += move.message.content.length;
  }
  return { moves, enough: freed >= chars };
}

export interface RoomKeeperDeps {
  /** The store's live sessions. */
  sessions(): Session[];
  /** `save_session_file` for the message's text; rejects when the Host did not write it. */
  saveText(message: Message, ctype: string): Promise<void>;
  /** Writes the store again now (its outcome reaches `observeWrite`). */
  rewrite(): void;
  /** Bytes of everything else in local storage. */
  otherBytes(): number;
  /** The user's notice that nothing more can move and the newest changes are not stored. */
  notice: string;
}

export interface RoomKeeper {
  /** Called with every write of the store; starts a pass when the store is near the limit or was refused. */
  observeWrite(outcome: WriteOutcome): void;
  /** Calls `notify` with the notice when storage stays full; returns the function that stops it. */
  listen(notify: (text: string) => void): () => void;
  /** Resolves when no pass is running. */
  idle(): Promise<void>;
}

/**
 * Keeps the store under the limit with room to spare. A write that comes within the headroom of the limit,
 * or is refused, starts a pass: texts move until the store is a second headroom below the limit, and the
 * store is written again. A refusal also lowers the known limit to what was refused, so the limit of a web
 * view that allows less is learned from its first refusal. When storage refuses and nothing more can move,
 * the user is told once (until a write succeeds again); nothing is deleted.
 */
export function createRoomKeeper(deps: RoomKeeperDeps): RoomKeeper {
  let limit = ASSUMED_LIMIT_BYTES;
  let lastTotal = 0;
  let refused = false;
  let told = false;
  let again = false;
  let pass: Promise<void> | null = null;
  let pendingNotice = false;
  let quietBelow = 0;
  const listeners = new Set<(text: string) => void>();

  const headroom = () => limit * HEADROOM_SHARE;

  const tell = () => {
    if (told) return;
    told = true;
    if (listeners.size === 0) pendingNotice = true;
    for (const notify of listeners) notify(deps.notice);
  };

  /**
   * Saves what still needs a file; the messages whose text now lives in a file. A batch in which the Host
   * saved nothing ends it: the Host is not taking files (or the page runs outside it).
   */
  async function saveAll(moves: TextMove[]): Promise<TextMove[]> {
    const done: TextMove[] = [];
    const texts = new Map(moves.map((move) => [move, move.message.content]));
    let firstError: unknown = null;
    for (let at = 0; at < moves.length; at += PARALLEL_MOVES) {
      const batch = moves.slice(at, at + PARALLEL_MOVES);
      const saved = await Promise.all(
        batch.map(async (move) => {
          if (move.inFile) return true;
          try {
            await deps.saveText(move.message, move.ctype);
            return true;
          } catch (error) {
            firstError ??= error;
            return false;
          }
        }),
      );
      batch.forEach((move, i) => {
        // A text changed meanwhile stays: its file holds the older one.
        if (saved[i] && move.message.content === texts.get(move)) done.push(move);
      });
      if (!saved.includes(true)) break;
    }
    if (firstError !== null) console.error('[chat] save_session_file failed while making room', firstError);
    return done;
  }

  async function makeRoom() {
    do {
      again = false;
      const excess = lastTotal - (limit - 2 * headroom());
      if (excess <= 0) return;
      const done = await saveAll(textsToMove(deps.sessions(), Math.ceil(excess / 2)).moves);
      if (done.length === 0) {
        if (refused) tell();
        // Until the store has grown a little, a write near the limit does not try again.
        quietBelow = lastTotal + headroom() / 8;
        return;
      }
      quietBelow = 0;
      for (const { message } of done) {
        message.isFileStored = true;
        message.content = '';
      }
      deps.rewrite();
    } while (again);
  }

  const start = () => {
    if (pass) {
      again = true;
      return;
    }
    pass = Promise.resolve()
      .then(makeRoom)
      .finally(() => {
        pass = null;
      });
  };

  return {
    observeWrite({ bytes, refused: wasRefused }) {
      lastTotal = bytes + deps.otherBytes();
      refused = wasRefused;
      if (wasRefused) {
        limit = Math.min(limit, lastTotal);
        start();
        return;
      }
      told = false;
      if (lastTotal > Math.max(limit - headroom(), quietBelow)) start();
    },
    listen(notify) {
      listeners.add(notify);
      if (pendingNotice) {
        pendingNotice = false;
        notify(deps.notice);
      }
      return () => listeners.delete(notify);
    },
    idle: async () => {
      while (pass) await pass;
    },
  };
}
