import { useCallback, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import styles from './chat.module.css';

/**
 * A small pill with an icon that widens to show its label while hovered.
 * It measures both parts on hover, touch and just after a click, so the
 * width animation knows where to go.
 */
export function ChatAction({ text, icon, onClick }: { text: string; icon: ReactNode; onClick: () => void }) {
  const iconRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState({ icon: 16, full: 16 });

  const measure = useCallback(() => {
    const iconWidth = iconRef.current?.getBoundingClientRect().width ?? 16;
    const textWidth = textRef.current?.getBoundingClientRect().width ?? 0;
    setWidth((w) => (w.icon === iconWidth && w.full === iconWidth + textWidth ? w : { icon: iconWidth, full: iconWidth + textWidth }));
  }, []);

  return (
    <div
      className={`${styles['chat-input-action']} clickable`}
      role="button"
      title={text}
      onClick={() => {
        onClick();
        setTimeout(measure, 1);
      }}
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
