// @vitest-environment node
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { OUTSIDE_CLOSE, OUTSIDE_OPEN, REPLY_MARK } from './markers';
import { carrySpans, markedReply, plainText, readMarks, sliceMarked, withOwnText } from './reply-marks';

interface MarkVectors {
  reply: string;
  outsideOpen: string;
  outsideClose: string;
  quote: { outside: string; span: string }[];
  markedReply: { text: string; marked: string }[];
  read: { text: string; plain: string; outside: [number, number][] }[];
}

const vectors: MarkVectors = JSON.parse(
  readFileSync(path.join(import.meta.dirname, '..', '..', 'protocol', 'test-vectors.json'), 'utf8'),
).replyMarks;

describe('the marks of outside text, as the server writes them', () => {
  it('are the characters the shared vectors name', () => {
    expect([REPLY_MARK, OUTSIDE_OPEN, OUTSIDE_CLOSE]).toEqual([vectors.reply, vectors.outsideOpen, vectors.outsideClose]);
  });

  it.each(vectors.read)('reads $text', ({ text, plain, outside }) => {
    expect(readMarks(text)).toEqual({ text: plain, outside });
  });

  it.each(vectors.quote)('reads the span the server makes of $outside as outside text whole', ({ span }) => {
    const read = readMarks(span);
    expect(read.text).toBe(plainText(span));
    expect(read.outside).toEqual([[0, read.text.length]]);
  });

  it.each(vectors.markedReply.filter((v) => v.marked !== ''))('takes $marked as marked, unchanged', ({ marked }) => {
    const message = marked.startsWith(REPLY_MARK) ? marked : marked.split('**html++**html++')[1];
    expect(markedReply(message)).toBe(message);
  });
});

describe('replies without the reply mark', () => {
  it('count as outside text whole, and marking is idempotent', () => {
    const old = '[删除](submithid@x) 旧的回复';
    const marked = markedReply(old);
    expect(readMarks(marked)).toEqual({ text: old, outside: [[0, old.length]] });
    expect(markedReply(marked)).toBe(marked);
    expect(markedReply('')).toBe(REPLY_MARK);
  });

  it("keep the page's own text outside any span they leave open", () => {
    const own = '[♻️同步消息](update@id)';
    for (const reply of ['旧的回复', `${REPLY_MARK}服务${OUTSIDE_OPEN}模型还在写`, `${REPLY_MARK}服务`]) {
      const { text, outside } = readMarks(withOwnText(reply, own));
      expect(text.endsWith(own)).toBe(true);
      expect(outside.every(([, end]) => end <= text.length - own.length)).toBe(true);
    }
  });
});

describe('pieces cut from a marked text', () => {
  const text = `${REPLY_MARK}服务 ${OUTSIDE_OPEN}模型 A\n---\n模型 B${OUTSIDE_CLOSE} 服务 C\n---\n服务 D`;
  const outsideOf = (piece: string) => {
    const read = readMarks(piece);
    return read.outside.map(([start, end]) => read.text.slice(start, end));
  };

  it('keep the span they begin in', () => {
    const cut = text.indexOf('模型 B');
    expect(outsideOf(sliceMarked(text, cut))).toEqual(['模型 B']);
    expect(outsideOf(sliceMarked(text, text.indexOf('服务 C')))).toEqual([]);
    expect(sliceMarked(text, 0)).toBe(text);
  });

  it('keep it across a run of consecutive pieces', () => {
    const pieces = text.split(/(?<=\n---\n)/);
    expect(pieces.join('')).toBe(text);
    expect(carrySpans(pieces).map(outsideOf)).toEqual([['模型 A\n---\n'], ['模型 B'], []]);
  });
});
