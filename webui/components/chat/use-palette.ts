import { useCallback, useEffect, useRef, useState } from 'react';
import { togglePalette } from './palettes';

/**
 * The floating palette: the same text closes it; a palette of another length
 * re-opens after 100 ms so that its slide-in plays again. The third value closes it.
 */
export function usePalette(): [string, (text: string) => void, () => void] {
  const [palette, setPalette] = useState('');
  const state = useRef({ open: '', timer: undefined as ReturnType<typeof setTimeout> | undefined });
  useEffect(() => () => clearTimeout(state.current.timer), []);
  const toggle = useCallback((text: string) => {
    const current = state.current;
    clearTimeout(current.timer);
    const next = togglePalette(current.open, text);
    current.open = next.open;
    setPalette(next.open);
    const reopen = next.reopenLater;
    if (reopen !== undefined) {
      current.timer = setTimeout(() => {
        current.open = reopen;
        setPalette(reopen);
      }, 100);
    }
  }, []);
  const close = useCallback(() => {
    clearTimeout(state.current.timer);
    state.current.open = '';
    setPalette('');
  }, []);
  return [palette, toggle, close];
}
