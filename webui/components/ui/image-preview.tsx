'use client';

import type { CSSProperties } from 'react';
import { Locale } from '../../locales';
import { showModal } from './modal';

/** Shows a picture in a dialog titled "Tovak助手"; a click on the mask outside the frame closes it. */
export function showImageModal(
  src: string,
  defaultMax?: boolean,
  style?: CSSProperties,
  boxStyle?: CSSProperties,
): () => void {
  return showModal({
    title: Locale.Export.Image.Modal,
    defaultMax,
    closeOnMaskClick: true,
    children: (
      <div className="image-preview-box" style={boxStyle}>
        <img src={src} alt="preview" style={{ maxWidth: '100%', ...style }} />
      </div>
    ),
  });
}
