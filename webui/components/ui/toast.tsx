/** Extra time a hidden toast stays in the page while it fades out. */
export const TOAST_FADE_MS = 300;
export const TOAST_DEFAULT_DELAY_MS = 3000;

export interface ToastAction {
  text: string;
  onClick: () => void;
}

/**
 * Shows a transient message at the bottom of the window. Each toast has its own element under the body,
 * so toasts in a row are shown together. After `delay` ms it fades out and is removed 300 ms later;
 * pressing the action runs it and starts the fade-out at once.
 */
export function popToast(text: string, action?: ToastAction, delay: number = TOAST_DEFAULT_DELAY_MS): void {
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
    setTimeout(() => root.remove(), TOAST_FADE_MS);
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
  document.body.appendChild(root);
  const displayTimer = setTimeout(close, delay);
}
