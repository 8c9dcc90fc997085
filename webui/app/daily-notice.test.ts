import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_CONFIG } from '@/store/defaults';
import { changeMayBringNotice, checkDailyNotice, type DailyNoticeDeps } from './daily-notice';

const N = '**notify++**notify++';

function deps(overrides: Partial<DailyNoticeDeps>) {
  return {
    today: () => 5,
    lastDay: () => 0,
    storeLastDay: vi.fn(),
    sleep: vi.fn(async () => {}),
    fetchNotice: vi.fn(async () => ''),
    openTask: vi.fn(),
    ...overrides,
  } satisfies DailyNoticeDeps;
}

describe('checkDailyNotice', () => {
  it('sends no request when the notice of this day of the month was already fetched', async () => {
    const d = deps({ lastDay: () => 5 });
    await checkDailyNotice(d);
    expect(d.sleep).not.toHaveBeenCalled();
    expect(d.fetchNotice).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'marker, title, marker, body opens the Task page', reply: `${N}标题${N}正文`, stored: true, task: ['标题', '正文'] },
    { name: 'an empty reply leaves the day open', reply: '', stored: false, task: null },
    { name: 'two parts store the day but open nothing', reply: `${N}只有标题`, stored: true, task: null },
    { name: 'four parts store the day but open nothing', reply: `${N}a${N}b${N}c`, stored: true, task: null },
    { name: 'text before the marker opens nothing', reply: `x${N}a${N}b`, stored: true, task: null },
  ])('$name', async ({ reply, stored, task }) => {
    const d = deps({ fetchNotice: vi.fn(async () => reply) });
    await checkDailyNotice(d);
    expect(d.sleep).toHaveBeenCalledWith(1000);
    expect(d.storeLastDay).toHaveBeenCalledTimes(stored ? 1 : 0);
    if (stored) expect(d.storeLastDay).toHaveBeenCalledWith(5);
    if (task) expect(d.openTask).toHaveBeenCalledWith(...task);
    else expect(d.openTask).not.toHaveBeenCalled();
  });

  it('only logs a failed request', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const d = deps({ fetchNotice: vi.fn(async () => Promise.reject(new TypeError('fetch failed'))) });
    await expect(checkDailyNotice(d)).resolves.toBeUndefined();
    expect(d.storeLastDay).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalled();
    log.mockRestore();
  });
});

describe('changeMayBringNotice', () => {
  it.each([
    { change: { theme: 'dark' as const }, follows: false },
    { change: { fontSize: 18 }, follows: false },
    { change: { fontFamily: '楷体' }, follows: false },
    { change: { sidebarWidth: 400 }, follows: false },
    { change: { autoboot: true }, follows: true },
    { change: { theme: 'dark' as const, autoboot: true }, follows: true },
    { change: {}, follows: false },
  ])('a change of $change is followed: $follows', ({ change, follows }) => {
    expect(changeMayBringNotice({ ...DEFAULT_CONFIG, ...change }, DEFAULT_CONFIG)).toBe(follows);
  });
});
