import type { ReactNode } from 'react';

/** A framed block of rows, as on the settings page. */
export function List({ children, id }: { children?: ReactNode; id?: string }) {
  return (
    <div className="list" id={id}>
      {children}
    </div>
  );
}

export interface ListItemProps {
  title: ReactNode;
  subTitle?: ReactNode;
  icon?: ReactNode;
  /** The row's control, on the right (or below the title when `vertical`). */
  children?: ReactNode;
  vertical?: boolean;
  className?: string;
  onClick?: () => void;
}

export function ListItem(props: ListItemProps) {
  const classes = ['list-item', props.vertical && 'vertical', props.className].filter(Boolean);
  return (
    <div className={classes.join(' ')} onClick={props.onClick}>
      <div className="list-header">
        {props.icon && <div className="list-icon">{props.icon}</div>}
        <div className="list-item-title">
          <div>{props.title}</div>
          {props.subTitle && <div className="list-item-sub-title">{props.subTitle}</div>}
        </div>
      </div>
      {props.children}
    </div>
  );
}
