/**
 * Popup forms of "popup@" links. They are built directly in the document, from
 * DOM nodes and textContent only: the form description comes from a model's reply.
 */
import type { ActionEvent, TextAction } from './actions';

const POPUP_CLASS = 'custom-popup';
const GAP = 10;
const MARGIN = 10;

export type PopupForm = string[];

/** The JSON array of a "popup@" payload, or null when it is not one. */
export function parsePopupForm(json: string): PopupForm | null {
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  const form: string[] = [];
  for (const item of value) {
    if (typeof item === 'string') form.push(item);
    else if (typeof item === 'number' || typeof item === 'boolean') form.push(String(item));
    else return null;
  }
  return form;
}

function currentPopup(): HTMLElement | null {
  return document.querySelector<HTMLElement>(`.${POPUP_CLASS}`);
}

function closePopup(): void {
  document.querySelectorAll(`.${POPUP_CLASS}`).forEach((popup) => popup.remove());
}

let listenerInstalled = false;

/** Closes the open popup form on a click outside it that is not on an action button. */
export function initPopupListener(): void {
  if (listenerInstalled || typeof document === 'undefined') return;
  listenerInstalled = true;
  document.addEventListener('click', (event) => {
    const popup = currentPopup();
    const target = event.target;
    if (!popup || !(target instanceof Element)) return;
    if (popup.contains(target) || target.closest('.linkin')) return;
    popup.remove();
  });
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function submitButton(): HTMLButtonElement {
  const button = element('button', 'popup-btn-confirm', '✔ 提交');
  button.type = 'button';
  return button;
}

function isPlainEnter(event: KeyboardEvent): boolean {
  return (
    event.key === 'Enter' &&
    !event.isComposing &&
    !event.shiftKey &&
    !event.ctrlKey &&
    !event.altKey &&
    !event.metaKey
  );
}

type Send = TextAction | undefined;

/** A text field form: blank values are refused, others are sent wrapped in prefix and suffix. */
function textForm(field: HTMLInputElement | HTMLTextAreaElement, send: Send, prefix: string, suffix: string) {
  return (event: ActionEvent) => {
    if (field.value.trim() === '') {
      field.style.borderColor = 'red';
      return;
    }
    send?.(event, prefix + field.value + suffix);
    closePopup();
  };
}

function buildSingle(popup: HTMLElement, args: string[], send: Send): HTMLElement {
  const [placeholder = '', prefix = '', suffix = ''] = args;
  const row = element('div', 'popup-row');
  const input = element('input', 'popup-input');
  input.type = 'text';
  input.placeholder = placeholder;
  const button = submitButton();
  const submit = textForm(input, send, prefix, suffix);
  input.addEventListener('keydown', (event) => {
    if (!isPlainEnter(event)) return;
    event.preventDefault();
    submit(event);
  });
  button.addEventListener('click', submit);
  row.append(input, button);
  popup.append(row);
  return input;
}

function buildMulti(popup: HTMLElement, args: string[], send: Send): HTMLElement {
  const [placeholder = '', prefix = '', suffix = ''] = args;
  const column = element('div', 'popup-content-wrapper');
  const textarea = element('textarea', 'popup-textarea');
  textarea.placeholder = placeholder;
  const actions = element('div', 'popup-actions');
  const button = submitButton();
  const submit = textForm(textarea, send, prefix, suffix);
  textarea.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.ctrlKey && !event.isComposing) {
      event.preventDefault();
      textarea.setRangeText('\n', textarea.selectionStart, textarea.selectionEnd, 'end');
      return;
    }
    if (!isPlainEnter(event)) return;
    event.preventDefault();
    submit(event);
  });
  button.addEventListener('click', submit);
  actions.append(button);
  column.append(textarea, actions);
  popup.append(column);
  return textarea;
}

function buildSelect(popup: HTMLElement, choices: string[], send: Send): null {
  const column = element('div', 'popup-content-wrapper');
  const select = element('select', 'popup-select');
  const empty = element('option', undefined, '');
  empty.value = '';
  empty.disabled = true;
  empty.selected = true;
  select.append(empty);
  for (const choice of choices) {
    const option = element('option', undefined, choice);
    option.value = choice;
    select.append(option);
  }
  select.addEventListener('change', (event) => {
    send?.(event, select.value);
    closePopup();
  });
  column.append(select);
  popup.append(column);
  return null;
}

function buildConfirm(popup: HTMLElement, args: string[], send: Send): null {
  const [message = '', text = ''] = args;
  popup.classList.add('popup-confirm-layout');
  const buttons = element('div', 'popup-buttons');
  const cancel = element('button', 'popup-btn-confirm btn-cancel', '取消');
  const confirm = element('button', 'popup-btn-confirm', '确认');
  cancel.type = 'button';
  confirm.type = 'button';
  cancel.addEventListener('click', () => closePopup());
  confirm.addEventListener('click', (event) => {
    send?.(event, text);
    closePopup();
  });
  buttons.append(cancel, confirm);
  popup.append(element('div', 'popup-message', message), buttons);
  return null;
}

interface Placement {
  left: number;
  top: number;
}

/** Window coordinates of a popup of the given size beside an anchor, held 10px inside the window. */
export function placePopup(
  anchor: { left: number; top: number; right: number; bottom: number },
  size: { width: number; height: number },
  position: string,
  windowSize: { width: number; height: number },
): Placement {
  let left: number;
  let top: number;
  switch (position) {
    case 'top':
      left = anchor.left;
      top = anchor.top - GAP - size.height;
      break;
    case 'left':
      left = anchor.left - GAP - size.width;
      top = anchor.top;
      break;
    case 'right':
      left = anchor.right + GAP;
      top = anchor.top;
      break;
    default:
      left = anchor.left;
      top = anchor.bottom + GAP;
  }
  left = Math.max(left, MARGIN);
  top = Math.max(top, MARGIN);
  if (left + size.width > windowSize.width - MARGIN) left = windowSize.width - MARGIN - size.width;
  if (top + size.height > windowSize.height - MARGIN) top = windowSize.height - MARGIN - size.height;
  return { left, top };
}

/**
 * Opens the popup form described by a "popup@" link beside the clicked button: position,
 * kind, then the kind's arguments. Replaces any open popup form.
 */
export function showPopup(event: ActionEvent, sendHidden: Send, sendVisible: Send, form: PopupForm): void {
  event.stopPropagation();
  const anchor = event.currentTarget;
  if (form.length < 2) return;
  initPopupListener();
  closePopup();
  const [position, kind, ...args] = form;
  const popup = element('div', POPUP_CLASS);
  // The text field of a single or multi form takes the focus.
  let focusTarget: HTMLElement | null;
  switch (kind) {
    case 'single':
      focusTarget = buildSingle(popup, args, sendHidden);
      break;
    case 'multi':
      focusTarget = buildMulti(popup, args, sendHidden);
      break;
    case 'select':
      focusTarget = buildSelect(popup, args, sendHidden);
      break;
    case 'confirm':
      focusTarget = buildConfirm(popup, args, sendHidden);
      break;
    case 'confirm_show':
      focusTarget = buildConfirm(popup, args, sendVisible);
      break;
    default:
      return;
  }
  document.body.append(popup);
  if (anchor instanceof Element) {
    const { left, top } = placePopup(
      anchor.getBoundingClientRect(),
      { width: popup.offsetWidth, height: popup.offsetHeight },
      position,
      { width: window.innerWidth, height: window.innerHeight },
    );
    popup.style.left = `${left + window.scrollX}px`;
    popup.style.top = `${top + window.scrollY}px`;
  }
  focusTarget?.focus();
}
