import type { ComponentPropsWithoutRef } from 'react';
import { audioMimeType, mediaSource, parseSizeMark } from './links';

type ImageProps = ComponentPropsWithoutRef<'img'> & { node?: unknown };

/** Where an image is loaded from; null for a `data:` source that is not a picture. */
function imageAddress(src: string): string | null {
  const address = mediaSource(src, true);
  if (address.startsWith('data:') && !/^data:image\//i.test(address)) return null;
  return address;
}

/** The pipeline's image renderer: size marks in the alt text, local files through the agent server. */
export function MarkdownImage({ node: _node, src, alt, ...rest }: ImageProps) {
  if (typeof src !== 'string' || src === '') return null;
  const { alt: altText, width, height } = parseSizeMark(alt ?? '');
  const address = imageAddress(src);
  if (address === null) return <span>{altText}</span>;
  if (width > 0 && height > 0) {
    const size = { width, height, minWidth: width, maxWidth: width, minHeight: height, maxHeight: height };
    return (
      <span className="custom-image" style={size}>
        <img {...rest} src={address} alt={altText || '图片'} />
      </span>
    );
  }
  return <img {...rest} src={address} alt={altText} />;
}

export function AudioPlayer({ src, artist }: { src: string; artist: string }) {
  return (
    <div className="player-wrapper">
      <audio controls>
        <source src={src} type={audioMimeType(src)} />
      </audio>
      <div className="player-footer">
        <span className="track-name">
          {' · '}
          <span>{artist}</span>
        </span>
      </div>
    </div>
  );
}
