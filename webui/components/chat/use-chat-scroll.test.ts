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
    scrollTo: vi.fn((options: ScrollToOptions) => {
      list.scrollTop = options.top ?? top;
    }),
  };
  return list;
}

function setup(list: ReturnType<typeof fakeList>, atNewestPage: boolean, onNewerBelow = (_below: boolean) => {}) {
  const listRef = { current: list as unknown as HTMLElement };
  return renderHook(({ newest }) => useChatScroll(listRef, newest, () => {}, onNewerBelow), { initialProps: { newest: atNewestPage } });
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

describe('smooth follow of new messages', () => {
  it.each([
    { case: 'a list short of its bottom scrolls smoothly down', scrollHeight: 900, top: 49, scrolls: true, endTop: 349 },
    { case: 'a list already at its bottom starts no scroll', scrollHeight: 900, top: 349, scrolls: false, endTop: 349 },
    { case: 'a list 1000 px or more above its bottom stays', scrollHeight: 2000, top: 449, scrolls: false, endTop: 449 },
  ])('$case', ({ scrollHeight, top, scrolls, endTop }) => {
    const list = fakeList(scrollHeight);
    list.scrollTop = top;
    const { result } = setup(list, true);
    result.current.followNewMessages();
    vi.advanceTimersByTime(200);
    expect(list.scrollTo).not.toHaveBeenCalled();
    // Only a scroll still to run waits for a frame: a frame asked for nothing keeps the browser drawing.
    expect(vi.getTimerCount()).toBe(scrolls ? 1 : 0);
    vi.advanceTimersByTime(50);
    expect(list.scrollTo).toHaveBeenCalledTimes(scrolls ? 1 : 0);
    if (scrolls) expect(list.scrollTo).toHaveBeenCalledWith({ top: scrollHeight, behavior: 'smooth' });
    expect(list.scrollTop).toBe(endTop);
  });

  it('turns auto-scroll on even when the list is already at its bottom', () => {
    const list = fakeList(900);
    list.scrollTop = 349;
    const { result } = setup(list, true);
    result.current.setAutoScroll(false);
    result.current.followNewMessages();
    vi.advanceTimersByTime(250);
    // With auto-scroll on, growth after a render is followed to the new bottom.
    list.scrollHeight = 1000;
    result.current.afterRender();
    vi.advanceTimersByTime(60);
    expect(list.scrollTop).toBe(449);
  });
});

describe('a reader who scrolls up while a reply streams', () => {
  it('is not pulled down by a follow that was pending, and is offered the way back while text arrives below', () => {
    const list = fakeList(1000);
    const newerBelow = vi.fn();
    const { result } = setup(list, true, newerBelow);
    list.scrollTop = 449;
    result.current.onScroll();
    // The reply grows: a follow to the new bottom is due in 50 ms…
    list.scrollHeight = 1200;
    result.current.afterRender();
    // …when the reader scrolls up.
    list.scrollTop = 100;
    result.current.onScroll();
    vi.advanceTimersByTime(60);
    expect(list.scrollTop).toBe(100);
    expect(newerBelow).not.toHaveBeenCalledWith(true);

    list.scrollHeight = 1400;
    result.current.afterRender();
    vi.advanceTimersByTime(60);
    expect(list.scrollTop).toBe(100);
    expect(newerBelow).toHaveBeenLastCalledWith(true);

    result.current.jumpToBottom();
    vi.advanceTimersByTime(20);
    expect(newerBelow).toHaveBeenLastCalledWith(false);
    expect(list.scrollTop).toBe(849);
  });
});
