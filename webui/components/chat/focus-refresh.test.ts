import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFocusRefresh } from './focus-refresh';

let field: HTMLTextAreaElement;
let events: string[];
let uninstall: () => void;

beforeEach(() => {
  uninstall = installFocusRefresh();
  field = document.createElement('textarea');
  field.value = '帮我整理桌面文件';
  document.body.appendChild(field);
  events = [];
  field.addEventListener('blur', () => events.push('blur'));
  field.addEventListener('focus', () => events.push('focus'));
});
afterEach(() => {
  uninstall();
  field.remove();
  vi.useRealTimers();
});

const pointer = (type: string) => window.dispatchEvent(new Event(type));

describe('focus refresh', () => {
  it('refocuses a field focused by keyboard at once, without a moment of no focus, keeping the caret', () => {
    vi.useFakeTimers({ now: 1_000 });
    field.setSelectionRange(3, 3);
    field.focus();
    // Blurred and focused again within the focus itself: a key typed next reaches the field.
    expect(events).toEqual(['focus', 'blur', 'focus']);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([3, 3]);
  });

  it('leaves a click alone until the button is released, then refreshes keeping where the click put the caret', () => {
    vi.useFakeTimers({ now: 1_000 });
    pointer('pointerdown');
    field.focus();
    // The press places the caret (here: at the end of the kept draft).
    field.setSelectionRange(field.value.length, field.value.length);
    expect(events).toEqual(['focus']);

    pointer('pointerup');
    expect(events).toEqual(['focus', 'blur', 'focus']);
    expect(document.activeElement).toBe(field);
    expect(field.selectionStart).toBe(field.value.length);
  });

  it('does not refresh again within 100 ms, so its own refocus does not loop', () => {
    vi.useFakeTimers({ now: 1_000 });
    field.focus();
    field.blur();
    vi.advanceTimersByTime(50);
    field.focus();
    expect(events.filter((e) => e === 'blur')).toHaveLength(2);
    field.blur();
    vi.advanceTimersByTime(100);
    events.length = 0;
    field.focus();
    expect(events).toEqual(['focus', 'blur', 'focus']);
  });
});
