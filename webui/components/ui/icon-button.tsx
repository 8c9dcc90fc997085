import type { CSSProperties, ReactNode } from 'react';

export interface IconButtonProps {
  onClick?: () => void;
  icon?: ReactNode;
  type?: 'primary' | 'danger';
  text?: string;
  /** Tooltip. */
  title?: string;
  /** Accessible label. */
  aria?: string;
  bordered?: boolean;
  shadow?: boolean;
  className?: string;
  disabled?: boolean;
  tabIndex?: number;
  autoFocus?: boolean;
  style?: CSSProperties;
}

export function IconButton(props: IconButtonProps) {
  const classes = [
    'icon-button',
    props.bordered && 'border',
    props.shadow && 'shadow',
    props.type,
    props.className,
    'clickable',
  ].filter(Boolean);
  return (
    <button
      type="button"
      role="button"
      className={classes.join(' ')}
      onClick={props.onClick}
      title={props.title}
      aria-label={props.aria}
      disabled={props.disabled}
      tabIndex={props.tabIndex}
      autoFocus={props.autoFocus}
      style={props.style}
    >
      {props.icon && (
        <div className={props.type === 'primary' ? 'icon-button-icon no-dark' : 'icon-button-icon'}>{props.icon}</div>
      )}
      {props.text && <div className="icon-button-text">{props.text}</div>}
    </button>
  );
}
