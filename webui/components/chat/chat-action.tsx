import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import styles from './chat.module.css';

/**
 * A small pill with an icon that widens to show its label while hovered.
 * It measures both parts when it is drawn and again on hover, touch and just
 * after a click, so the width animation knows where to go. The first measure
 * matters when the pill appears under a pointer that does not move: the pill
 * is hovered then without ever seeing the pointer enter.
 */
export function ChatAction({
  text,
  icon,
  onClick,
  ...aria
}: {
  text: string;
  icon: ReactNode;
  onClick: () => void;
  'aria-haspopup'?: 'menu';
  'aria-expanded'?: boolean;
}) {
  const iconRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState({ icon: 16, full: 16 });

  const measure = useCallback(() => {
    const iconWidth = iconRef.current?.getBoundingClientRect().width ?? 16;
    const textWidth = textRef.current?.getBoundingClientRect().width ?? 0;
    // Not laid out (a hidden container): keep the last widths rather than collapse.
    if (iconWidth === 0) return;
    setWidth((w) => (w.icon === iconWidth && w.full === iconWidth + textWidth ? w : { icon: iconWidth, full: iconWidth + textWidth }));
  }, []);

  useLayoutEffect(measure, [measure, text]);

  return (
    <div
      className={`${styles['chat-input-action']} clickable`}
      role="button"
      tabIndex={0}
      aria-label={text}
      {...aria}
      title={text}
      onClick={() => {
        onClick();
        setTimeout(measure, 1);
      }}
      onKeyDown={(event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        onClick();
      }}
      onFocus={measure}
      onMouseEnter={measure}
      onTouchStart={measure}
      style={{ '--icon-width': `${width.icon}px`, '--full-width': `${width.full}px` } as CSSProperties}
    >
      <div ref={iconRef} className={styles.icon}>
        {icon}
      </div>
      <div ref={textRef} className={styles.text}>
        {text}
      </div>
    </div>
  );
}
