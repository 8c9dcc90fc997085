/** Extra time a hidden toast stays in the page while it fades out. */
export const TOAST_FADE_MS = 300;
export const TOAST_DEFAULT_DELAY_MS = 3000;

export interface ToastAction {
  text: string;
  onClick: () => void;
}

const STACK_CLASS = 'toast-stack';

/** The one column at the bottom of the window that toasts in a row share, so none hides another. */
function toastStack(): HTMLElement {
  const found = document.body.querySelector<HTMLElement>(':scope > .' + STACK_CLASS);
  if (found) return found;
  const stack = document.createElement('div');
  stack.className = STACK_CLASS;
  document.body.appendChild(stack);
  return stack;
}

/**
 * Shows a transient message at the bottom of the window. Toasts in a row are shown together, one above
 * the other, the newest at the bottom. After `delay` ms a toast fades out and is removed 300 ms later;
 * pressing the action runs it and starts the fade-out at once.
 */
export function popToast(text: string, action?: ToastAction, delay: number = TOAST_DEFAULT_DELAY_MS): void {
  const stack = toastStack();
  const root = document.createElement('div');
  root.className = 'show';

  const container = document.createElement('div');
  container.className = 'toast-container';
  const content = document.createElement('div');
  content.className = 'toast-content';
  const label = document.createElement('span');
  label.textContent = text;
  content.appendChild(label);

  let closing = false;
  const close = () => {
    if (closing) return;
    closing = true;
    clearTimeout(displayTimer);
    root.classList.add('hide');
    setTimeout(() => {
      root.remove();
      if (stack.childElementCount === 0) stack.remove();
    }, TOAST_FADE_MS);
  };

  if (action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'toast-action';
    button.textContent = action.text;
    button.addEventListener('click', () => {
      action.onClick();
      close();
    });
    content.appendChild(button);
  }

  container.appendChild(content);
  root.appendChild(container);
  stack.appendChild(root);
  const displayTimer = setTimeout(close, delay);
}
