'use client';

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { Locale } from '../../locales';
import { CloseIcon, MaxIcon, MinIcon } from './icons';

export interface ModalProps {
  title: ReactNode;
  children?: ReactNode;
  /** Buttons on the right of the footer, each in its own wrapper. */
  actions?: ReactNode[];
  /** Element on the left of the footer. */
  footer?: ReactNode;
  onClose?: () => void;
  defaultMax?: boolean;
  /** Small dialogs (questions, short forms) have nothing to gain from filling the window. */
  maximisable?: boolean;
}

// Frames shown at the moment, oldest first. Escape closes only the newest, so a confirm dialog opened over
// another dialog does not take that one with it.
const openFrames: Array<{ current: (() => void) | undefined }> = [];

function onEscape(e: KeyboardEvent) {
  if (e.key === 'Escape') openFrames[openFrames.length - 1]?.current?.();
}

/**
 * The dialog frame: header with maximise/restore (unless `maximisable` is false) and close, scrolling content,
 * and a footer when there is something to put in it. Escape closes it.
 */
export function Modal(props: ModalProps) {
  const [isMax, setMax] = useState(!!props.defaultMax);
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;

  useEffect(() => {
    if (openFrames.length === 0) window.addEventListener('keydown', onEscape);
    openFrames.push(onCloseRef);
    return () => {
      openFrames.splice(openFrames.indexOf(onCloseRef), 1);
      if (openFrames.length === 0) window.removeEventListener('keydown', onEscape);
    };
  }, []);

  return (
    <div className={isMax ? 'modal-container modal-container-max' : 'modal-container'}>
      <div className="modal-header">
        <div className="modal-title">{props.title}</div>
        <div className="modal-header-actions">
          {props.maximisable !== false && (
            <div
              className="modal-header-action clickable"
              role="button"
              tabIndex={0}
              aria-label={isMax ? '还原' : '最大化'}
              onClick={() => setMax(!isMax)}
            >
              {isMax ? <MinIcon /> : <MaxIcon />}
            </div>
          )}
          <div
            className="modal-header-action clickable"
            role="button"
            tabIndex={0}
            aria-label={Locale.UI.Close}
            onClick={() => props.onClose?.()}
          >
            <CloseIcon />
          </div>
        </div>
      </div>
      <div className="modal-content">{props.children}</div>
      {(props.footer || props.actions?.length) && (
        <div className="modal-footer">
          {props.footer}
          <div className="modal-actions">
            {props.actions?.map((action, i) => (
              <div key={i} className="modal-action">
                {action}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * Shows a modal frame inside a full-window mask, in its own element under the body, outside the page's
 * component tree. Returns the function that removes it. Closing the frame (close icon, Escape)
 * calls `onClose` and removes the dialog.
 */
export function showModal(options: ModalProps): () => void {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    root.unmount();
    host.remove();
  };
  const close = () => {
    options.onClose?.();
    remove();
  };
  root.render(
    <div className="modal-mask">
      <Modal {...options} onClose={close} />
    </div>,
  );
  return remove;
}
