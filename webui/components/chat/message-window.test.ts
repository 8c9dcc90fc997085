import { describe, expect, it, vi } from 'vitest';
import { plainText, readMarks } from '@/client/reply-marks';
import type { Message } from '@/store/records';
import {
  INTERRUPTED_TEXT,
  contextDividerPosition,
  hasStaleMessages,
  loadWindow,
  windowFromMemory,
  windowWhileLoading,
  parseDisplayDate,
  repairStaleMessages,
  splitStreamingContent,
  stoppedReply,
} from './message-window';

const NOW = new Date(2026, 11, 14, 12, 0, 0).getTime();
const MIN = 60_000;

function msg(over: Partial<Message> & { id: string }): Message {
  return { role: 'assistant', content: 'text', date: new Date(NOW).toLocaleString(), updatad: NOW, isEnd: true, isFileStored: false, ...over };
}

describe('parseDisplayDate', () => {
  it.each([
    ['browser default form', new Date(2026, 0, 2, 15, 4, 5).toLocaleString()],
    ['zh-CN 24h form', '2026/1/2 15:04:05'],
    ['zh-CN 12h form', '2026/1/2 下午3:04:05'],
  ])('reads the %s', (_name, text) => {
    expect(parseDisplayDate(text)).toBe(new Date(2026, 0, 2, 15, 4, 5).getTime());
  });

  it('gives NaN for a text that is no date', () => {
    expect(parseDisplayDate('soon')).toBeNaN();
  });
});

describe('repairStaleMessages', () => {
  const old = new Date(NOW - 11 * MIN).toLocaleString();
  const recent = new Date(NOW - 9 * MIN).toLocaleString();

  it.each([
    { name: 'old empty streaming reply becomes an error', m: { date: old, streaming: true, content: '' }, want: { streaming: false, content: INTERRUPTED_TEXT, isError: true } },
    { name: 'old streaming reply with text only stops streaming', m: { date: old, streaming: true, content: 'half' }, want: { streaming: false, content: 'half', isError: undefined } },
    { name: 'recent streaming reply is left alone', m: { date: recent, streaming: true, content: '' }, want: { streaming: true, content: '', isError: undefined } },
    { name: 'error flag repairs even a recent one', m: { date: recent, streaming: true, content: '', isError: true }, want: { streaming: false, content: INTERRUPTED_TEXT, isError: true } },
    { name: 'a file-stored message emptied after reading is no error', m: { date: old, isFileStored: true, content: '' }, want: { streaming: undefined, content: '', isError: undefined } },
    { name: 'unparseable date falls back to updatad', m: { date: '??', updatad: NOW - 20 * MIN, streaming: true, content: '' }, want: { streaming: false, content: INTERRUPTED_TEXT, isError: true } },
  ])('$name', ({ m, want }) => {
    const record = msg({ id: 'a', ...m });
    repairStaleMessages([record], NOW);
    expect({ streaming: record.streaming, content: record.content, isError: record.isError }).toEqual(want);
  });

  it('reports whether anything changed, as hasStaleMessages foretells', () => {
    const cases = [msg({ id: 'a', date: old }), msg({ id: 'b', date: old, streaming: true }), msg({ id: 'c', date: recent, content: '' })];
    expect(cases.map((m) => hasStaleMessages([m], NOW))).toEqual([false, true, false]);
    expect(cases.map((m) => repairStaleMessages([m], NOW))).toEqual([false, true, false]);
  });
});

function mapCache() {
  return new Map<string, Message>();
}

describe('windowWhileLoading', () => {
  it('shows a reply just stored from its record, and an emptied one from the copy shown before', () => {
    const justStored = msg({ id: 'n', isFileStored: true, content: 'new reply still in the record' });
    const emptied = msg({ id: 'o', isFileStored: true, content: '' });
    const full = [msg({ id: 'a' }), emptied, justStored];
    const before = new Map([['o', msg({ id: 'o', content: 'older reply read from its file' })]]);
    expect(windowWhileLoading(full, 0, 3, mapCache(), NOW, before)?.map((m) => [m.id, m.content, m.isFileStored])).toEqual([
      ['a', 'text', false],
      ['o', 'older reply read from its file', false],
      ['n', 'new reply still in the record', false],
    ]);
  });

  it('waits for the Host when an emptied text was never shown (or only unfinished)', () => {
    const emptied = msg({ id: 'o', isFileStored: true, content: '' });
    expect(windowWhileLoading([emptied], 0, 1, mapCache(), NOW, new Map())).toBeNull();
    const partial = new Map([['o', msg({ id: 'o', content: 'half', isEnd: false })]]);
    expect(windowWhileLoading([emptied], 0, 1, mapCache(), NOW, partial)).toBeNull();
  });
});

describe('loadWindow', () => {
  it('reads stored texts back, empties the record and fills the cache', async () => {
    const stored = msg({ id: 's', isFileStored: true, content: 'copy in storage' });
    const full = [msg({ id: 'a' }), stored];
    const cache = mapCache();
    const read = vi.fn(async () => 'full text from file');

    const shown = await loadWindow(full, 0, 2, { cache, readStoredText: read, now: NOW });

    expect(read).toHaveBeenCalledWith('s');
    expect(shown[1]).toMatchObject({ id: 's', content: 'full text from file', isFileStored: false });
    expect(stored.content).toBe('');
    expect(cache.get('s')?.content).toBe('full text from file');

    // A second load of a finished stored message is served from the cache.
    const again = await loadWindow(full, 0, 2, { cache, readStoredText: read, now: NOW });
    expect(read).toHaveBeenCalledTimes(1);
    expect(again[1].content).toBe('full text from file');
  });

  it.each([
    ['an empty text', async () => ''],
    ['a failure', async () => Promise.reject(new Error('读取失败: gone'))],
  ])('keeps the record text when reading gives %s', async (_n, read) => {
    const stored = msg({ id: 's', isFileStored: true, content: 'still here' });
    const cache = mapCache();
    const shown = await loadWindow([stored], 0, 1, { cache, readStoredText: read, now: NOW });
    expect(shown[0]).toMatchObject({ content: 'still here', isFileStored: false });
    expect(stored.content).toBe('still here');
    expect(cache.size).toBe(0);
  });

  it('reads an unfinished stored message again even when cached', async () => {
    const stored = msg({ id: 's', isFileStored: true, isEnd: false });
    const cache = mapCache();
    cache.set('s', msg({ id: 's', content: 'cached' }));
    const shown = await loadWindow([stored], 0, 1, { cache, readStoredText: async () => 'fresh', now: NOW });
    expect(shown[0].content).toBe('fresh');
  });

  it('stops filling the cache once it holds more than 30 entries', async () => {
    const cache = mapCache();
    for (let i = 0; i < 29; i++) cache.set(`c${i}`, msg({ id: `c${i}` }));
    const full = Array.from({ length: 5 }, (_, i) => msg({ id: `s${i}`, isFileStored: true }));
    await loadWindow(full, 0, 5, { cache, readStoredText: async (id) => `text ${id}`, now: NOW });
    expect(cache.size).toBe(31);
    expect([...cache.keys()].slice(29)).toEqual(['s0', 's1']);

    // A full cache takes nothing more.
    await loadWindow([msg({ id: 'late', isFileStored: true })], 0, 1, { cache, readStoredText: async () => 'x', now: NOW });
    expect(cache.has('late')).toBe(false);
  });

  it('adds the resume link to an unfinished reply silent for more than 30 minutes', async () => {
    const full = [
      msg({ id: 'old', isEnd: false, content: 'part', updatad: NOW - 31 * MIN }),
      msg({ id: 'new', isEnd: false, content: 'part', updatad: NOW - 29 * MIN }),
      msg({ id: 'done', isEnd: true, content: 'all', updatad: NOW - 90 * MIN }),
    ];
    const shown = await loadWindow(full, 0, 3, { cache: mapCache(), readStoredText: async () => '', now: NOW });
    expect(shown.map((m) => plainText(m.content))).toEqual(['part\n\n[♻️同步消息](update@old)', 'part', 'all']);
    // The page's own link stands outside the reply's text, which is older than the marks of outside text.
    expect(readMarks(shown[0].content).outside).toEqual([[0, 'part'.length]]);
    expect(full[0].content).toBe('part');
    // Messages without changes are passed through as they are.
    expect(shown[1]).toBe(full[1]);
  });

  it('loads only the window', async () => {
    const full = Array.from({ length: 10 }, (_, i) => msg({ id: `m${i}` }));
    const shown = await loadWindow(full, 6, 9, { cache: mapCache(), readStoredText: async () => '', now: NOW });
    expect(shown.map((m) => m.id)).toEqual(['m6', 'm7', 'm8']);
  });
});

describe('windowFromMemory', () => {
  it('builds the window at once unless a stored text has to be read', () => {
    const cache = mapCache();
    const stored = msg({ id: 's', isFileStored: true });
    const full = [msg({ id: 'a' }), stored, msg({ id: 'b', isEnd: false, updatad: NOW - 31 * MIN })];
    expect(windowFromMemory(full, 0, 3, cache, NOW)).toBeNull();
    const shownText = (start: number) => windowFromMemory(full, start, 3, cache, NOW)?.map((m) => plainText(m.content));
    expect(shownText(2)).toEqual(['text\n\n[♻️同步消息](update@b)']);
    cache.set('s', msg({ id: 's', content: 'cached' }));
    expect(shownText(0)).toEqual(['text', 'cached', 'text\n\n[♻️同步消息](update@b)']);
  });

  it('copes with a window that reaches past a list just shortened', () => {
    expect(windowFromMemory([msg({ id: 'a' })], 0, 12, mapCache(), NOW)?.map((m) => m.id)).toEqual(['a']);
    expect(windowFromMemory([], 3, 9, mapCache(), NOW)).toEqual([]);
  });
});

describe('splitStreamingContent', () => {
  it.each([
    ['no separator', 'just text', null],
    ['rule', 'head\n---\ntail', { head: 'head\n---\n', tail: 'tail' }],
    ['last rule wins', 'a\n---\nb\n---\nc', { head: 'a\n---\nb\n---\n', tail: 'c' }],
    ['fold after rule', 'a\n---\n[fold:t]x[/fold]tail', { head: 'a\n---\n[fold:t]x[/fold]', tail: 'tail' }],
    ['rule after fold', '[fold:t]x[/fold]b\n---\ntail', { head: '[fold:t]x[/fold]b\n---\n', tail: 'tail' }],
    ['separator at the end', 'all\n---\n', { head: 'all\n---\n', tail: '' }],
    // A tail cut from inside a span of outside text is still outside text.
    ['rule in outside text', '\u0001\u0002a\n---\nb\u0003c', { head: '\u0001\u0002a\n---\n', tail: '\u0002b\u0003c' }],
  ])('%s', (_n, content, want) => {
    expect(splitStreamingContent(content)).toEqual(want);
  });
});

describe('stoppedReply', () => {
  it.each([
    ['the server\'s mark after a closed span', '\u0001\u0002答到一半\u0003\n\n⏹ 已停止', { body: '\u0001\u0002答到一半\u0003', mark: '⏹ 已停止' }],
    ['the mark after the server\'s own note', '\u0001已完成 1 步。\n\n⏹ 已停止', { body: '\u0001已完成 1 步。', mark: '⏹ 已停止' }],
    // A model that writes the words itself has not been stopped.
    ['the words inside a span still open', '\u0001\u0002答完了\n\n⏹ 已停止', null],
    ['a reply from before the marks', '答完了\n\n⏹ 已停止', null],
    ['no mark', '\u0001\u0002答完了\u0003', null],
  ])('%s', (_n, marked, want) => {
    expect(stoppedReply(marked)).toEqual(want);
  });
});

describe('contextDividerPosition', () => {
  it.each([
    [undefined, 0, 0, null],
    [-1, 2, 0, null],
    [3, 0, 0, 2],
    [3, 2, 0, 4],
    [3, 2, 4, 0],
  ] as const)('clearContextIndex=%s context=%s start=%s', (idx, ctx, start, want) => {
    expect(contextDividerPosition(idx, ctx, start)).toBe(want);
  });
});
