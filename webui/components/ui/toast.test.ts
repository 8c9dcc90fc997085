import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { popToast } from './toast';

const toasts = () => [...document.body.querySelectorAll<HTMLElement>('.toast-content')].map((t) => t.textContent);
const roots = () => [...document.body.querySelectorAll<HTMLElement>('.toast-stack > *')];

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '';
});
afterEach(() => {
  vi.useRealTimers();
});

describe('popToast', () => {
  it('shows toasts in a row together and removes each 3300 ms after it was shown', () => {
    popToast('第一');
    vi.advanceTimersByTime(1000);
    popToast('第二');
    expect(toasts()).toEqual(['第一', '第二']);
    expect(roots().every((r) => r.classList.contains('show'))).toBe(true);

    vi.advanceTimersByTime(2000); // t = 3000: the first fades out
    expect(roots()[0].classList.contains('hide')).toBe(true);
    expect(roots()[1].classList.contains('hide')).toBe(false);
    vi.advanceTimersByTime(299);
    expect(toasts()).toEqual(['第一', '第二']);
    vi.advanceTimersByTime(1); // t = 3300
    expect(toasts()).toEqual(['第二']);
    vi.advanceTimersByTime(999); // t = 4299
    expect(toasts()).toEqual(['第二']);
    vi.advanceTimersByTime(1); // t = 4300
    expect(toasts()).toEqual([]);
  });

  it('keeps a toast for the given display time', () => {
    popToast('long', undefined, 10000);
    vi.advanceTimersByTime(10299);
    expect(toasts()).toEqual(['long']);
    vi.advanceTimersByTime(1);
    expect(toasts()).toEqual([]);
  });

  it('runs the action, fades out at once and is gone 300 ms later', () => {
    const onClick = vi.fn();
    popToast('已删除', { text: '撤销', onClick });
    const button = document.querySelector<HTMLButtonElement>('.toast-action')!;
    expect(button.textContent).toBe('撤销');
    vi.advanceTimersByTime(500);
    button.click();
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(roots()[0].classList.contains('hide')).toBe(true);
    vi.advanceTimersByTime(300);
    expect(toasts()).toEqual([]);
    vi.advanceTimersByTime(5000);
    expect(document.body.children).toHaveLength(0);
  });
});
