import { useEffect, useState } from 'react';

/** Windows at most this wide use the narrow layout. */
const NARROW_WINDOW_WIDTH = 600;

export function useWindowSize(): { width: number; height: number } {
  const [size, setSize] = useState(() => ({
    width: typeof window === 'undefined' ? 0 : window.innerWidth,
    height: typeof window === 'undefined' ? 0 : window.innerHeight,
  }));
  useEffect(() => {
    const onResize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    onResize();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

/** The narrow-window test, re-evaluated on every resize. */
export function useMobileScreen(): boolean {
  const { width } = useWindowSize();
  return width <= NARROW_WINDOW_WIDTH;
}

const MEASURE_ID = '__measure';
const SINGLE_MEASURE_ID = '__single_measure';

function measuringElement(id: string): HTMLDivElement {
  const existing = document.getElementById(id);
  if (existing instanceof HTMLDivElement) return existing;
  const el = document.createElement('div');
  el.id = id;
  Object.assign(el.style, {
    position: 'absolute',
    left: '0',
    top: '-9999px',
    visibility: 'hidden',
    fontSize: '14px',
    whiteSpace: 'pre-wrap',
    wordBreak: 'break-word',
    overflowWrap: 'break-word',
  });
  document.body.appendChild(el);
  return el;
}

/**
 * Number of lines the value of a text field occupies, measured by laying the value out in a hidden element
 * as wide as the field's content box, against a one-line reference. A trailing line break adds a line.
 * The reference line takes the field's font and both take one fixed line height: with line heights that
 * differ between the two, the ratio would miscount long values.
 */
export function autoGrowTextArea(field: HTMLTextAreaElement): number {
  const measure = measuringElement(MEASURE_ID);
  const single = measuringElement(SINGLE_MEASURE_ID);
  single.textContent = 'TEXT_FOR_MEASURE';

  const style = window.getComputedStyle(field);
  const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  measure.style.width = `${field.clientWidth - padding}px`;
  // A fixed line height keeps every line box equal, also where a fallback face (Chinese text) is taller.
  const lineHeight = `${Math.ceil((parseFloat(style.fontSize) || 14) * 1.5)}px`;
  for (const el of [measure, single]) {
    el.style.fontSize = style.fontSize;
    el.style.fontFamily = style.fontFamily;
    el.style.lineHeight = lineHeight;
  }
  measure.textContent = field.value || '1';

  const singleHeight = single.offsetHeight;
  const rows = singleHeight > 0 ? Math.round(measure.offsetHeight / singleHeight) : 1;
  return Math.max(1, rows) + (field.value.endsWith('\n') ? 1 : 0);
}

/** Current value of a style variable of the document body, trimmed. */
export function getCSSVar(name: string): string {
  return getComputedStyle(document.body).getPropertyValue(name).trim();
}
