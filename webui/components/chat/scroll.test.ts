import { describe, expect, it } from 'vitest';
import { afterScroll, distanceToBottom, isAtBottom, offsetAfterPreviousPage, type FollowState } from './scroll';

const list = (scrollTop: number, scrollHeight = 2000, clientHeight = 500) => ({ scrollTop, scrollHeight, clientHeight });

describe('scrolling rules', () => {
  it.each([
    [1500, true],
    [1499, true],
    [1498, false],
    [1501, true],
  ])('scrollTop %i of 2000/500 counts as at bottom: %s', (top, want) => {
    expect(isAtBottom(list(top))).toBe(want);
  });

  it.each<{ name: string; top: number; height?: number; state: FollowState; newest: boolean; want: FollowState }>([
    { name: 'scrolling up above the mark stops following', top: 900, state: { autoScroll: true, bottomMark: 1500 }, newest: true, want: { autoScroll: false, bottomMark: 0 } },
    { name: 'reaching the bottom of the newest page follows again', top: 1500, state: { autoScroll: false, bottomMark: 0 }, newest: true, want: { autoScroll: true, bottomMark: 1500 } },
    { name: 'the bottom of an older page does not follow', top: 1500, state: { autoScroll: false, bottomMark: 0 }, newest: false, want: { autoScroll: false, bottomMark: 0 } },
    { name: 'content that became shorter moves the list up to its bottom: it still follows', top: 700, height: 1200, state: { autoScroll: true, bottomMark: 1500 }, newest: true, want: { autoScroll: true, bottomMark: 700 } },
    { name: 'a list emptied for a moment stands at 0 and still follows', top: 0, height: 500, state: { autoScroll: true, bottomMark: 1500 }, newest: true, want: { autoScroll: true, bottomMark: 0 } },
    { name: 'somewhere in the middle changes nothing', top: 1000, state: { autoScroll: true, bottomMark: 0 }, newest: true, want: { autoScroll: true, bottomMark: 0 } },
  ])('$name', ({ top, height, state, newest, want }) => {
    expect(afterScroll(list(top, height), state, newest)).toEqual(want);
  });

  it('places the list after paging and measures the distance to follow', () => {
    expect(offsetAfterPreviousPage(list(0))).toBe(1460);
    expect(offsetAfterPreviousPage(list(0, 300, 500))).toBe(0);
    expect(distanceToBottom(list(400))).toBe(1100);
  });
});
