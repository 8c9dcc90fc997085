import { useLayoutEffect, useRef, type MouseEvent } from 'react';
import type { ActionHandlers } from './actions';
import { Markdown } from './markdown';

export interface HtmlPopupProps extends Omit<ActionHandlers, 'doUpdateMsg'> {
  title: string;
  content: string;
  onClose: () => void;
  /** Spelled like the renderer's prop it is handed to (a fixed name). */
  steaming?: boolean;
  fontSize?: number;
  fontFamily?: string;
}

/**
 * The result popup of a request: a full-window overlay with the result's text
 * drawn by the message renderer. The text is Markdown like any reply, so tags
 * in it are shown as written and never run.
 */
export function HtmlPopup({ title, content, onClose, steaming, fontSize, fontFamily, ...handlers }: HtmlPopupProps) {
  const contentRef = useRef<HTMLDivElement>(null);
  const pressedOnOverlay = useRef(false);
  useLayoutEffect(() => {
    if (contentRef.current) contentRef.current.scrollTop = 0;
  }, []);
  // Only a click on the overlay itself closes: not one inside the panel, nor a
  // text selection that started in the panel and ended outside it.
  const onOverlayMouseDown = (event: MouseEvent) => {
    pressedOnOverlay.current = event.target === event.currentTarget;
  };
  const onOverlayClick = (event: MouseEvent) => {
    if (event.target === event.currentTarget && pressedOnOverlay.current) onClose();
  };
  return (
    <div className="popup-overlay" onMouseDown={onOverlayMouseDown} onClick={onOverlayClick}>
      <div className="popup-container">
        <div className="popup-header">
          <h3>{title}</h3>
          <button type="button" className="popup-close-btn" onClick={onClose} aria-label="关闭">
            ×
          </button>
        </div>
        <div className="popup-content" ref={contentRef}>
          <Markdown
            content={content}
            loading={false}
            steaming={steaming}
            fontSize={fontSize}
            fontFamily={fontFamily}
            {...handlers}
          />
        </div>
      </div>
    </div>
  );
}
