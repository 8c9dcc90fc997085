import { afterEach, describe, expect, it, vi } from 'vitest';
import { storedBytes } from './persist';
import { createMessage, type Message, type Session } from './records';
import { createEmptySession } from './sessions';
import { ASSUMED_LIMIT_BYTES, createRoomKeeper, textsToMove } from './storage-room';

function message(id: string, content: string, updatad: number, extra: Partial<Message> = {}): Message {
  return createMessage({ id, role: 'assistant', content, updatad, isEnd: true, ...extra });
}

function session(ctype: string, messages: Message[]): Session {
  return { ...createEmptySession(), ctype, messages };
}

describe('textsToMove', () => {
  // Two sessions whose messages interleave in time; three may never move.
  const fixture = () => [
    session('4', [
      message('a-old', 'x'.repeat(100), 10),
      message('a-unended', 'x'.repeat(500), 5, { isEnd: false }),
      message('a-new', 'x'.repeat(100), 40),
      message('a-file', 'x'.repeat(300), 50, { isFileStored: true }),
    ]),
    session('1', [
      message('b-empty', '', 1),
      message('b-mid', 'x'.repeat(100), 20),
      message('b-streaming', 'x'.repeat(900), 2, { streaming: true }),
      message('b-later', 'x'.repeat(100), 30),
    ]),
  ];

  it.each([
    { name: 'nothing asked, nothing moves', chars: 0, ids: [], enough: true },
    { name: 'a copy of a text already in a file goes first, however new', chars: 1, ids: ['a-file'], enough: true },
    { name: 'then the oldest texts of all sessions, until enough is freed', chars: 450, ids: ['a-file', 'a-old', 'b-mid'], enough: true },
    { name: 'the text that crosses the amount is the last one', chars: 401, ids: ['a-file', 'a-old', 'b-mid'], enough: true },
    {
      name: 'asking more than all: every ended text, none still arriving, and it says so',
      chars: 10_000,
      ids: ['a-file', 'a-old', 'b-mid', 'b-later', 'a-new'],
      enough: false,
    },
  ])('$name', ({ chars, ids, enough }) => {
    const plan = textsToMove(fixture(), chars);
    expect(plan.moves.map((m) => m.message.id)).toEqual(ids);
    expect(plan.enough).toBe(enough);
  });

  it('names the kind of the session each text belongs to, and whether it is in a file', () => {
    const plan = textsToMove(fixture(), 450);
    expect(plan.moves.map((m) => [m.message.id, m.ctype, m.inFile])).toEqual([
      ['a-file', '4', true],
      ['a-old', '4', false],
      ['b-mid', '1', false],
    ]);
  });
});

/**
 * A store written whole to a storage that refuses values over `limit` bytes, as the web view does: the
 * refused write keeps the old value. The keeper's Host calls are recorded as files.
 */
function fakeStore(sessions: Session[], limit: number, saveFails: (m: Message) => boolean = () => false) {
  const files = new Map<string, string>();
  const notices: string[] = [];
  let stored: Session[] = [];
  const keeper = createRoomKeeper({
    sessions: () => sessions,
    async saveText(m, ctype) {
      if (saveFails(m)) throw new Error('写入失败: disk full');
      files.set(`${ctype}/${m.id}`, m.content);
    },
    rewrite: () => write(),
    otherBytes: () => 0,
    notice: 'full',
  });
  keeper.listen((text) => notices.push(text));
  function write() {
    const text = JSON.stringify(sessions);
    const bytes = storedBytes(text);
    const refused = bytes > limit;
    if (!refused) stored = JSON.parse(text) as Session[];
    keeper.observeWrite({ bytes, refused });
  }
  return { files, notices, stored: () => stored, write, settled: () => keeper.idle() };
}

/** `count` ended messages of `chars` Chinese characters, one a second apart. */
function filled(count: number, chars: number): Message[] {
  return Array.from({ length: count }, (_, i) => message(`m${i}`, '文'.repeat(chars), 1000 * i));
}

describe('the room keeper', () => {
  afterEach(() => vi.restoreAllMocks());

  it('after a refused write moves the oldest texts to files, marks them and writes everything', async () => {
    const messages = filled(60, 50_000); // about 6 MB
    const store = fakeStore([session('4', messages)], ASSUMED_LIMIT_BYTES);
    store.write();
    await store.settled();

    const kept = store.stored()[0].messages;
    expect(kept.map((m) => m.id)).toEqual(messages.map((m) => m.id));
    const moved = kept.filter((m) => m.isFileStored);
    expect(moved.length).toBeGreaterThan(0);
    // Oldest first, each emptied only after its file was written with the whole text.
    expect(moved.map((m) => m.id)).toEqual(messages.slice(0, moved.length).map((m) => m.id));
    for (const m of moved) {
      expect(m.content).toBe('');
      expect(store.files.get(`4/${m.id}`)).toBe('文'.repeat(50_000));
    }
    for (const m of kept.slice(moved.length)) expect(m.content).toHaveLength(50_000);
    // Room for the next writes: the store ends well below the limit.
    expect(storedBytes(JSON.stringify(store.stored()))).toBeLessThan(ASSUMED_LIMIT_BYTES * 0.8);
    expect(store.notices).toEqual([]);
  });

  it('learns a smaller limit from the refusal and keeps making room until the store fits', async () => {
    const limit = 2 * 1024 * 1024;
    const messages = filled(30, 50_000); // about 3 MB
    const store = fakeStore([session('1', messages)], limit);
    store.write();
    await store.settled();
    expect(store.stored()[0].messages).toHaveLength(30);
    expect(storedBytes(JSON.stringify(store.stored()))).toBeLessThanOrEqual(limit);
    expect(store.notices).toEqual([]);
  });

  it('moves nothing while the store is below the headroom, and makes room before the limit is reached', async () => {
    const small = fakeStore([session('4', filled(10, 50_000))], ASSUMED_LIMIT_BYTES); // 1 MB
    small.write();
    await small.settled();
    expect(small.files.size).toBe(0);

    const near = fakeStore([session('4', filled(48, 50_000))], ASSUMED_LIMIT_BYTES); // 4.8 MB, accepted
    near.write();
    await near.settled();
    expect(near.files.size).toBeGreaterThan(0);
    expect(near.stored()[0].messages).toHaveLength(48);
  });

  it('leaves a text the Host did not save in the store and moves the next one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const messages = filled(60, 50_000);
    const store = fakeStore([session('4', messages)], ASSUMED_LIMIT_BYTES, (m) => m.id === 'm0');
    store.write();
    await store.settled();
    const [first, second] = store.stored()[0].messages;
    expect(first).toMatchObject({ id: 'm0', isFileStored: false });
    expect(first.content).toHaveLength(50_000);
    expect(second).toMatchObject({ id: 'm1', isFileStored: true, content: '' });
  });

  it('tells the user once when nothing can move, deletes nothing, and tells again after a write succeeded', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const streaming = message('live', '文'.repeat(3_000_000), 1, { isEnd: false, streaming: true });
    const sessions = [session('4', [message('short', '好', 0), streaming])];
    const store = fakeStore(sessions, ASSUMED_LIMIT_BYTES, () => true);
    store.write();
    await store.settled();
    store.write();
    await store.settled();
    expect(store.notices).toEqual(['full']);
    expect(sessions[0].messages.map((m) => m.content.length)).toEqual([1, 3_000_000]);

    streaming.content = '文';
    store.write();
    await store.settled();
    streaming.content = '文'.repeat(3_000_000);
    store.write();
    await store.settled();
    expect(store.notices).toEqual(['full', 'full']);
  });

  it('stops asking a Host that saves nothing, and waits for the store to grow before asking again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const sessions = [session('4', filled(48, 50_000))]; // 4.8 MB: accepted, near the limit
    const saveText = vi.fn(async () => {
      throw new Error('command save_session_file not available outside the app');
    });
    const keeper = createRoomKeeper({ sessions: () => sessions, saveText, rewrite: () => undefined, otherBytes: () => 0, notice: 'full' });
    const bytes = storedBytes(JSON.stringify(sessions));
    keeper.observeWrite({ bytes, refused: false });
    await keeper.idle();
    expect(saveText.mock.calls.length).toBeLessThanOrEqual(8);

    saveText.mockClear();
    keeper.observeWrite({ bytes: bytes + 1000, refused: false });
    await keeper.idle();
    expect(saveText).not.toHaveBeenCalled();
    keeper.observeWrite({ bytes: bytes + 200_000, refused: false });
    await keeper.idle();
    expect(saveText).toHaveBeenCalled();
  });

  it('keeps a text that changed while its file was written', async () => {
    const messages = filled(60, 50_000);
    const sessions = [session('4', messages)];
    let changed = false;
    const keeper = createRoomKeeper({
      sessions: () => sessions,
      async saveText(m) {
        if (m.id === 'm0' && !changed) {
          changed = true;
          m.content = '改过的文本';
        }
      },
      rewrite: () => undefined,
      otherBytes: () => 0,
      notice: 'full',
    });
    keeper.observeWrite({ bytes: storedBytes(JSON.stringify(sessions)), refused: true });
    await keeper.idle();
    expect(messages[0]).toMatchObject({ content: '改过的文本', isFileStored: false });
    expect(messages[1]).toMatchObject({ content: '', isFileStored: true });
  });

  it('gives the notice to a listener that comes later', async () => {
    const keeper = createRoomKeeper({
      sessions: () => [],
      saveText: async () => undefined,
      rewrite: () => undefined,
      otherBytes: () => 0,
      notice: 'full',
    });
    keeper.observeWrite({ bytes: ASSUMED_LIMIT_BYTES + 1, refused: true });
    await keeper.idle();
    const heard: string[] = [];
    keeper.listen((text) => heard.push(text));
    expect(heard).toEqual(['full']);
  });
});
