/**
 * Gives a visible text field its focus anew after a window resize or when
 * the focus enters it, so that the web view places the caret and the input
 * method's window again. Installed once for the whole document.
 *
 * The field is blurred and focused again within one task and keeps its
 * selection, so no key can arrive while it has no focus. A focus that a
 * press of the mouse brings waits for the button's release: the press places
 * the caret where the click was, and blurring in the middle of it would
 * undo that.
 */
const MIN_INTERVAL_MS = 100;

let installed = false;

type TextField = HTMLInputElement | HTMLTextAreaElement;

function isTextField(el: Element | null): el is TextField {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

/** Focus out and in again, keeping the caret and the selection where they were. */
function refocusInPlace(el: TextField): void {
  let selection: [number, number, 'forward' | 'backward' | 'none'] | null = null;
  try {
    if (el.selectionStart !== null && el.selectionEnd !== null) {
      selection = [el.selectionStart, el.selectionEnd, el.selectionDirection ?? 'none'];
    }
  } catch {
    // Inputs such as numbers have no selection.
  }
  el.blur();
  el.focus({ preventScroll: true });
  if (selection) el.setSelectionRange(...selection);
}

/** Installs the refresh once; returns what removes it again (used by tests). */
export function installFocusRefresh(): () => void {
  if (installed || typeof window === 'undefined') return () => {};
  installed = true;
  let last = -Infinity;
  let pointerDown = false;
  let refreshOnRelease = false;

  const refresh = () => {
    const now = performance.now();
    // The refocus below fires focusin again; the interval keeps it from looping.
    if (now - last < MIN_INTERVAL_MS) return;
    const el = document.activeElement;
    if (!isTextField(el)) return;
    const box = el.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) return;
    last = now;
    refocusInPlace(el);
  };

  const request = () => {
    if (pointerDown) refreshOnRelease = true;
    else refresh();
  };
  const press = () => {
    pointerDown = true;
  };
  const release = () => {
    pointerDown = false;
    if (!refreshOnRelease) return;
    refreshOnRelease = false;
    refresh();
  };
  const onFocusIn = (e: FocusEvent) => {
    if (isTextField(e.target as Element | null)) request();
  };

  window.addEventListener('pointerdown', press, true);
  window.addEventListener('pointerup', release, true);
  window.addEventListener('pointercancel', release, true);
  window.addEventListener('resize', request);
  document.addEventListener('focusin', onFocusIn);
  return () => {
    window.removeEventListener('pointerdown', press, true);
    window.removeEventListener('pointerup', release, true);
    window.removeEventListener('pointercancel', release, true);
    window.removeEventListener('resize', request);
    document.removeEventListener('focusin', onFocusIn);
    installed = false;
  };
}
