import { describe, expect, it } from 'vitest';
import { createEmptySession } from './sessions';
import { createMessage } from './records';
import { newId } from './id';

describe('records', () => {
  it('identifiers are 21 URL-safe characters and differ', () => {
    const ids = Array.from({ length: 200 }, newId);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('a new message has its defaults and takes the given fields', () => {
    const message = createMessage({ role: 'assistant', streaming: true });
    expect(message).toMatchObject({ role: 'assistant', content: '', isEnd: false, isFileStored: false, streaming: true });
    expect(Math.abs(message.updatad - Date.now())).toBeLessThan(5000);
    // The date text is the browser's own form, which the chat view parses back.
    expect(Math.abs(Date.parse(message.date) - message.updatad)).toBeLessThan(2000);
  });

  it('a new session has no kind and its own mask', () => {
    const a = createEmptySession();
    const b = createEmptySession();
    expect(a).toMatchObject({ topic: '', ctype: '-1', messages: [], lastSummarizeIndex: 0, odllen: 0 });
    expect(a.mask).toMatchObject({ avatar: '', name: '', model: '', context: [] });
    expect(a.clearContextIndex).toBeUndefined();
    expect(a.mask.modelConfig).not.toBe(b.mask.modelConfig);
  });
});
