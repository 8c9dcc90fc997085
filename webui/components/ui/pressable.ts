import type { KeyboardEvent, SyntheticEvent } from 'react';

/**
 * Props that make a non-button element work as a button: reachable with Tab,
 * pressed by a click, Enter or Space.
 */
export function pressable(onPress: (event: SyntheticEvent) => void) {
  return {
    role: 'button',
    tabIndex: 0,
    onClick: onPress,
    onKeyDown(event: KeyboardEvent) {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      // Space would scroll the list, Enter could submit a surrounding form.
      event.preventDefault();
      onPress(event);
    },
  } as const;
}
