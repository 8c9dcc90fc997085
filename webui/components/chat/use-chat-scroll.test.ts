import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatScroll } from './use-chat-scroll';

/** A list box whose offset the browser clamps to its content, like a real one. */
function fakeList(scrollHeight: number, clientHeight = 551) {
  let top = 0;
  const list = {
    scrollHeight,
    clientHeight,
    get scrollTop() {
      return top;
    },
    set scrollTop(value: number) {
      top = Math.max(0, Math.min(value, list.scrollHeight - list.clientHeight));
    },
    scrollTo(options: ScrollToOptions) {
      list.scrollTop = options.top ?? top;
    },
  };
  return list;
}

function setup(list: ReturnType<typeof fakeList>, atNewestPage: boolean) {
  const listRef = { current: list as unknown as HTMLElement };
  return renderHook(({ newest }) => useChatScroll(listRef, newest, () => {}), { initialProps: { newest: atNewestPage } });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('jump to the newest page', () => {
  it('wins over the adjustment of an older page that is still pending', () => {
    const list = fakeList(1016);
    const { result, rerender } = setup(list, false);
    result.current.afterPaging('previous');
    // Back to the newest page before the adjustment ran; the page is shorter.
    list.scrollHeight = 585;
    rerender({ newest: true });
    result.current.jumpToBottom();
    vi.advanceTimersByTime(300);
    expect(list.scrollTop).toBe(34);
  });

  it('keeps following content that grows after the jump, although the list was taller before', () => {
    const list = fakeList(1016);
    const { result } = setup(list, true);
    list.scrollTop = 465;
    result.current.onScroll();
    list.scrollHeight = 585;
    result.current.jumpToBottom();
    vi.advanceTimersByTime(20);
    result.current.onScroll();
    // The renderer arrives and the newest message grows.
    list.scrollHeight = 700;
    result.current.afterRender();
    vi.advanceTimersByTime(60);
    expect(list.scrollTop).toBe(149);
  });
});
