import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import { useChatStore } from '@/store/chat';
import { createEmptySession } from '@/store/sessions';
import { Chat } from './chat';
import { resetDraftsForTests } from './input-memory';

// The example palettes of kinds "0" and "2" on the page with the real renderer; the
// shell's start-up check keeps no session of these kinds, so the browser tests cannot
// reach them.

beforeAll(async () => {
  Element.prototype.scrollTo = function scrollTo() {};
  // The renderer's first import is slow on a busy machine; once loaded, the page's lazy import resolves at once.
  await import('@/components/markdown/index');
}, 120_000);
beforeEach(() => {
  localStorage.clear();
  resetDraftsForTests();
});
afterEach(cleanup);

function showKind(ctype: string) {
  const session = createEmptySession();
  session.ctype = ctype;
  session.topic = 'T' + ctype;
  useChatStore.setState({ sessions: [session], currentSessionIndex: 0 });
  render(<Chat />);
}

const field = () => document.getElementById('chat-input') as HTMLTextAreaElement;

it.each([
  { ctype: '0', heading: '💡对话示例', entry: '🔹逻辑测试', lines: 8, starts: '小华家里有200颗糖果' },
  { ctype: '2', heading: '💡记录示例', entry: '🔸消费信息', lines: 1, starts: '上个月12号我买了3个橙子' },
])('kind $ctype: "💡" opens $heading, and $entry fills the empty input', async ({ heading, ctype, entry, lines, starts }) => {
  showKind(ctype);
  fireEvent.click(screen.getByTitle('示例'));
  // The first render of the renderer's parts still loads code: a wide bound for a busy machine.
  const button = await screen.findByRole('button', { name: entry }, { timeout: 30_000 });
  expect(document.querySelector('[class*="floating-div"] h4')?.textContent).toBe(heading);
  fireEvent.click(button);
  expect(field().value.split('\n')).toHaveLength(lines);
  expect(field().value.startsWith(starts)).toBe(true);
}, 60_000);
