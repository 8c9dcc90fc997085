import { describe, expect, it } from 'vitest';
import { chatKind } from './chat-kinds';

describe('the chat kind table', () => {
  it.each(['5', '-1', '', 'toString', '__proto__'])('treats the unknown code %j as an Ai-Agent session of no known kind', (ctype) => {
    const kind = chatKind(ctype);
    // Named, drawn and paged like Ai-Agent …
    expect(kind).toMatchObject({ name: 'Ai-Agent', icon: '/icons/kind-robot.svg', pageSize: 4, cacheName: null });
    // … but its HTML results open at once, it shows no robot and its header says so.
    expect(kind.htmlResultWaits).toBe(false);
    expect(kind.robotColor).toBeNull();
    expect(kind.header).toEqual({ mainTitle: '未知模块', mainLinks: [], showCount: false, subLinks: [] });
  });

  it('only the kinds whose replies a model writes (对话 and Ai-Agent) hold their HTML results back', () => {
    const waiting = ['0', '1', '2', '3', '4'].filter((ctype) => chatKind(ctype).htmlResultWaits);
    expect(waiting).toEqual(['0', '4']);
  });
});
