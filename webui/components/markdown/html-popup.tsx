import { useLayoutEffect, useRef } from 'react';
import type { ActionHandlers } from './actions';
import { Markdown } from './markdown';

export interface HtmlPopupProps extends Omit<ActionHandlers, 'doUpdateMsg'> {
  title: string;
  content: string;
  onClose: () => void;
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
  useLayoutEffect(() => {
    if (contentRef.current) contentRef.current.scrollTop = 0;
  }, []);
  return (
    <div className="popup-overlay" onClick={onClose}>
      <div className="popup-container" onClick={(event) => event.stopPropagation()}>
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
