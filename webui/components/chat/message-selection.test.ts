import { describe, expect, it } from 'vitest';
import { NO_RANGE, clickRow, listedMessages, searchMatches, selectorSource, type RangeState } from './message-selection';

const msg = (id: string, content: string, streaming = false) => ({ id, content, streaming });

describe('selector source', () => {
  const messages = ['a', 'b', 'c', 'd'];
  it.each([
    [undefined, ['a', 'b', 'c', 'd']],
    [-1, ['a', 'b', 'c', 'd']],
    [2, ['c', 'd']],
    // Cleared just before the last message: the whole session is offered.
    [3, ['a', 'b', 'c', 'd']],
  ])('clearContextIndex %j lists from %j', (index, want) => {
    expect(selectorSource(messages, index)).toEqual(want);
  });
});

describe('listing rule', () => {
  it.each([
    { name: 'finished pairs and a lone last message', source: [msg('q', 'Q'), msg('a', 'A'), msg('last', 'L')], want: ['q', 'a', 'last'] },
    { name: 'a question whose reply streams, and the reply', source: [msg('q', 'Q'), msg('a', 'partial', true)], want: [] },
    { name: 'a question whose reply is still empty', source: [msg('q', 'Q'), msg('a', '')], want: [] },
    { name: 'an empty message and one without id', source: [msg('', 'no id'), msg('x', 'X'), msg('e', ''), msg('y', 'Y')], want: ['y'] },
    // Stored data from older versions: the field is missing, not empty.
    { name: 'a stored message with no id field', source: [msg('q', 'Q'), { content: 'stored without id' } as ReturnType<typeof msg>, msg('z', 'Z')], want: ['q', 'z'] },
  ])('$name', ({ source, want }) => {
    expect(listedMessages(source).map((m) => m.id)).toEqual(want);
  });
});

describe('search', () => {
  const listed = [msg('1', 'Hello 世界'), msg('2', 'hello'), msg('3', '世界和平')];
  it.each([
    ['', []],
    ['Hello', ['1']],
    ['hello', ['2']],
    ['世界', ['1', '3']],
    ['absent', []],
  ])('%j matches %j', (query, want) => {
    expect([...searchMatches(listed, query)]).toEqual(want);
  });
});

describe('clicks and Shift ranges', () => {
  const ids = ['m0', 'm1', 'm2', 'm3', 'm4', 'm5'];
  type Click = [position: number, shift: boolean] | 'release';
  const run = (clicks: Click[], initial: string[] = []) => {
    let selection = new Set(initial);
    let range: RangeState = NO_RANGE;
    for (const click of clicks) {
      if (click === 'release') {
        range = NO_RANGE;
        continue;
      }
      ({ selection, range } = clickRow(selection, range, ids, click[0], click[1]));
    }
    return [...selection].sort();
  };

  it.each<{ name: string; clicks: Click[]; initial?: string[]; want: string[] }>([
    { name: 'a click toggles one row', clicks: [[2, false]], want: ['m2'] },
    { name: 'a second click on it unselects it', clicks: [[2, false], [2, false]], want: [] },
    { name: 'click, then Shift-click further down selects the span', clicks: [[1, false], [4, true]], want: ['m1', 'm2', 'm3', 'm4'] },
    { name: 'Shift-click above the start selects upwards', clicks: [[4, false], [1, true]], want: ['m1', 'm2', 'm3', 'm4'] },
    { name: 'Shift-click without a start toggles only', clicks: [[3, true]], want: ['m3'] },
    { name: 'releasing Shift ends the range', clicks: [[0, false], [2, true], 'release', [5, true]], want: ['m0', 'm1', 'm2', 'm5'] },
    { name: 'a range adds to what was selected and never removes', clicks: [[0, false], [2, true]], initial: ['m1', 'm5'], want: ['m0', 'm1', 'm2', 'm5'] },
    { name: 'extending the range with a second Shift-click', clicks: [[1, false], [2, true], [4, true]], want: ['m1', 'm2', 'm3', 'm4'] },
  ])('$name', ({ clicks, initial, want }) => {
    expect(run(clicks, initial)).toEqual(want);
  });
});
