import type { SelectHTMLAttributes } from 'react';
import { DownIcon } from './icons';

/** A native selector with a down arrow over its right end. */
export function Select({ className, children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <div className={className ? `select-with-icon ${className}` : 'select-with-icon'}>
      <select className="select-with-icon-select" {...rest}>
        {children}
      </select>
      <DownIcon className="select-with-icon-icon" />
    </div>
  );
}
