import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { autoGrowTextArea, getCSSVar, useMobileScreen } from './window';

// jsdom does no layout: give the measuring elements a height of 18 px per line of their text, at 10 px per
// character of the width they were given. Like a browser, a final line break opens no new line box.
const LINE = 18;
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
    configurable: true,
    get(this: HTMLElement) {
      const text = this.textContent ?? '';
      const perLine = Math.max(1, Math.floor(parseFloat(this.style.width || '1000') / 10));
      const lines = text.replace(/\n$/, '').split('\n').reduce((n, line) => n + Math.max(1, Math.ceil(line.length / perLine)), 0);
      return lines * LINE;
    },
  });
});
afterEach(() => {
  document.body.innerHTML = '';
  document.body.removeAttribute('style');
});

function field(value: string, width = 220, padding = '10px') {
  const textarea = document.createElement('textarea');
  textarea.style.padding = `0 ${padding}`;
  textarea.style.fontSize = '16px';
  Object.defineProperty(textarea, 'clientWidth', { value: width });
  textarea.value = value;
  document.body.appendChild(textarea);
  return textarea;
}

describe('autoGrowTextArea', () => {
  it.each([
    ['', 1],
    ['one line', 1],
    ['a\nb\nc', 3],
    ['a\nb\n', 3],
    ['\n', 2],
    ['x'.repeat(45), 3],
  ])('measures %j as %i rows', (value, rows) => {
    expect(autoGrowTextArea(field(value))).toBe(rows);
  });

  it('a trailing line break adds one row', () => {
    expect(autoGrowTextArea(field('abc\n'))).toBe(autoGrowTextArea(field('abc')) + 1);
  });

  it('measures at the field inner width and font, reusing the two hidden elements', () => {
    autoGrowTextArea(field('a'));
    const second = field('b', 300, '20px');
    second.style.fontFamily = 'serif';
    autoGrowTextArea(second);
    expect(document.querySelectorAll('#__measure')).toHaveLength(1);
    expect(document.querySelectorAll('#__single_measure')).toHaveLength(1);
    const measure = document.getElementById('__measure')!;
    const single = document.getElementById('__single_measure')!;
    expect(measure.style.width).toBe('260px');
    expect(single.textContent).toBe('TEXT_FOR_MEASURE');
    for (const el of [measure, single]) {
      expect(el.style.fontSize).toBe('16px');
      expect(el.style.fontFamily).toBe('serif');
    }
  });
});

describe('window size', () => {
  function resizeTo(width: number) {
    Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
    window.dispatchEvent(new Event('resize'));
  }

  it('is narrow at 600 px or less and follows resizes', () => {
    resizeTo(600);
    const { result } = renderHook(() => useMobileScreen());
    expect(result.current).toBe(true);
    act(() => resizeTo(601));
    expect(result.current).toBe(false);
    act(() => resizeTo(599));
    expect(result.current).toBe(true);
  });
});

describe('getCSSVar', () => {
  it('reads a style variable of the body, trimmed', () => {
    document.body.style.setProperty('--theme-color', '  #484848 ');
    expect(getCSSVar('--theme-color')).toBe('#484848');
    vi.restoreAllMocks();
  });
});
