/**
 * Runs `fn` at once on the first call of a burst (leading edge) and once more
 * `wait` ms after the last call (trailing edge) when calls came in between.
 */
export function leadingTrailingDebounce<A extends unknown[]>(fn: (...args: A) => void, wait: number) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pending: A | null = null;

  const flush = () => {
    timer = undefined;
    if (pending) {
      const args = pending;
      pending = null;
      fn(...args);
      timer = setTimeout(flush, wait);
    }
  };

  const debounced = (...args: A) => {
    if (timer === undefined) {
      fn(...args);
      timer = setTimeout(flush, wait);
    } else {
      pending = args;
      clearTimeout(timer);
      timer = setTimeout(flush, wait);
    }
  };
  debounced.cancel = () => {
    clearTimeout(timer);
    timer = undefined;
    pending = null;
  };
  return debounced;
}
