/**
 * Gives a visible text field its focus anew after a window resize or when
 * the focus enters it, so that the web view places the caret and the input
 * method's window again. Installed once for the whole document.
 */
const MIN_INTERVAL_MS = 100;
const REFOCUS_DELAY_MS = 5;

let installed = false;

function isTextField(el: Element | null): el is HTMLInputElement | HTMLTextAreaElement {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

export function installFocusRefresh(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  let last = -Infinity;

  const refresh = () => {
    const now = performance.now();
    // The refocus below fires focusin again; the interval keeps it from looping.
    if (now - last < MIN_INTERVAL_MS) return;
    last = now;
    const el = document.activeElement;
    if (!isTextField(el)) return;
    const box = el.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) return;
    el.blur();
    setTimeout(() => {
      const current = document.activeElement;
      if (current === null || current === document.body) el.focus();
    }, REFOCUS_DELAY_MS);
  };

  window.addEventListener('resize', refresh);
  document.addEventListener('focusin', (e) => {
    if (isTextField(e.target as Element | null)) refresh();
  });
}
