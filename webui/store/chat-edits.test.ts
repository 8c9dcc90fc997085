import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { saltedHash } from '@/client/salted-hash';
import { CLEAR_UNDO_MS, createEditOperations } from './chat-edits';
import type { TurnView } from './chat-turn';
import { createMessage, type Message, type Session } from './records';
import { createEmptySession } from './sessions';

const server = vi.hoisted(() => ({
  forgetExchanges: vi.fn(async (_ctype: string, _mids: string[]) => 'ok'),
  clearKindHistory: vi.fn(async (_ctype: string) => 'ok'),
  restoreKindHistory: vi.fn(async (_ctype: string) => 'ok'),
}));
const host = vi.hoisted(() => ({ invokeHost: vi.fn(async (_name: string, _args: unknown): Promise<unknown> => null) }));
vi.mock('@/client/connection', () => ({ serverApi: server }));
vi.mock('@/client/bridge', () => host);

const view: TurnView = { setHtmlTitle() {}, setHtmlData() {}, notify() {} };

let session: Session;
let sent: string[];

function setup(messages: Message[]) {
  session = { ...createEmptySession(), ctype: '4', messages };
  sent = [];
  return createEditOperations(() => ({
    currentSession: () => session,
    updateCurrentSession: (updater) => updater(session),
    onUserInput: async (text) => void sent.push(text),
  }));
}

const user = (content: string, over: Partial<Message> = {}) => createMessage({ role: 'user', content, isEnd: true, ...over });
const reply = (content: string, over: Partial<Message> = {}) => createMessage({ role: 'assistant', content, isEnd: true, ...over });
const contents = () => session.messages.map((m) => m.content);
const hostCalls = (name: string) => host.invokeHost.mock.calls.filter(([n]) => n === name).map(([, args]) => args);

beforeEach(() => {
  vi.clearAllMocks();
});

describe('regenerate, delete and edit', () => {
  it('regenerating the last reply forgets its exchange and its file before asking again', async () => {
    const last = reply('', { isFileStored: true });
    const ops = setup([user('早'), reply('早上好'), user('讲个笑话'), last]);
    expect(await ops.regenerateLast(view)).toBe('done');
    expect(server.forgetExchanges).toHaveBeenCalledWith('4', [await saltedHash(last.id)]);
    expect(hostCalls('delete_session_file')).toEqual([{ sessionid: last.id, subdir: '4' }]);
    expect(contents()).toEqual(['早', '早上好']);
    expect(sent).toEqual(['讲个笑话']);
  });

  it('refuses to regenerate or delete while a reply is still being written, and changes nothing', async () => {
    const ops = setup([user('问'), reply('答一半', { isEnd: false, streaming: true })]);
    expect(await ops.regenerateLast(view)).toBe('busy');
    expect(await ops.deleteMessage(session.messages[0].id)).toBe('busy');
    expect(server.forgetExchanges).not.toHaveBeenCalled();
    expect(contents()).toEqual(['问', '答一半']);
    expect(sent).toEqual([]);
  });

  it('editing the first message replaces the whole conversation, every exchange forgotten', async () => {
    const replies = [reply('一'), reply('二')];
    const ops = setup([user('第一问'), replies[0], user('第二问'), replies[1]]);
    expect(await ops.replaceTurn(session.messages[0].id, '改过的第一问', view)).toBe('done');
    expect(server.forgetExchanges).toHaveBeenCalledWith('4', await Promise.all(replies.map((m) => saltedHash(m.id))));
    expect(contents()).toEqual([]);
    expect(sent).toEqual(['改过的第一问']);
  });

  it.each([
    { name: 'a reply is not a turn to edit', pick: 1 },
    { name: 'a message no longer there', pick: -1 },
  ])('editing $name sends nothing', async ({ pick }) => {
    const ops = setup([user('问'), reply('答')]);
    const id = pick < 0 ? 'gone-gone-gone-gone-go' : session.messages[pick].id;
    expect(await ops.replaceTurn(id, '新', view)).toBe('missing');
    expect(contents()).toEqual(['问', '答']);
    expect(sent).toEqual([]);
  });

  it("deleting a user message forgets the exchange of the reply that answered it; a server that cannot be told keeps it", async () => {
    const answer = reply('答');
    const ops = setup([user('问'), answer]);
    server.forgetExchanges.mockRejectedValueOnce(new Error('offline'));
    expect(await ops.deleteMessage(session.messages[0].id)).toBe('unreachable');
    expect(contents()).toEqual(['问', '答']);
    expect(await ops.deleteMessage(session.messages[0].id)).toBe('done');
    expect(server.forgetExchanges).toHaveBeenLastCalledWith('4', [await saltedHash(answer.id)]);
    expect(contents()).toEqual(['答']);
    expect(hostCalls('delete_session_file')).toEqual([]);
  });
});

describe('clearing with a time to take it back', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('undo within the time brings the messages and the history back, and leaves the files', async () => {
    const ops = setup([user('问'), reply('答', { isFileStored: true })]);
    const pending = ops.clearConversation();
    expect(contents()).toEqual([]);
    expect(server.clearKindHistory).toHaveBeenCalledWith('4');
    expect(await pending.undo()).toBe(true);
    expect(server.restoreKindHistory).toHaveBeenCalledWith('4');
    expect(contents()).toEqual(['问', '答']);
    vi.advanceTimersByTime(CLEAR_UNDO_MS * 2);
    expect(hostCalls('clear_session_dir')).toEqual([]);
  });

  it.each([
    { name: 'after the time', late: true, restore: '' },
    { name: 'when the server can no longer restore the history', late: false, restore: '已无法恢复' },
  ])('undo $name restores nothing and the clearing is final', async ({ late, restore }) => {
    const ops = setup([user('问'), reply('答')]);
    if (!late) server.restoreKindHistory.mockResolvedValueOnce(restore);
    const pending = ops.clearConversation();
    if (late) vi.advanceTimersByTime(CLEAR_UNDO_MS);
    expect(await pending.undo()).toBe(false);
    expect(contents()).toEqual([]);
    expect(server.restoreKindHistory).toHaveBeenCalledTimes(late ? 0 : 1);
    expect(hostCalls('clear_session_dir')).toEqual([{ subdir: '4' }]);
  });

  it('a new turn settles the clearing first', async () => {
    const ops = setup([user('问'), reply('答')]);
    const pending = ops.clearConversation();
    ops.settleClear('4');
    expect(hostCalls('clear_session_dir')).toEqual([{ subdir: '4' }]);
    expect(await pending.undo()).toBe(false);
  });
});
