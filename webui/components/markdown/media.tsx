import { createContext, useContext, useState, type ComponentPropsWithoutRef, type ReactNode } from 'react';
import { fileEndpoint, useRequestKey } from './env';
import { audioMimeType, mediaSource, parseSizeMark, type MediaSource } from './links';

/** The message a renderer draws (its `keyid`): a click to load remote media counts for that message. */
export const MessageKeyContext = createContext('');

/**
 * Remote media the user chose to load, per message, for as long as the page lives: the message opened
 * again (or drawn in the export picture) shows them loaded instead of asking again.
 */
const loadedMedia = new Set<string>();
const mediaKey = (message: string, url: string) => message + '\n' + url;

type ImageProps = ComponentPropsWithoutRef<'img'> & { node?: unknown };

/** The address a source may load from now; null while it waits for the request key. */
function useMediaSource(normalised: string, decodedForRemote: boolean): MediaSource {
  const mk = useRequestKey();
  return mediaSource(normalised, decodedForRemote, fileEndpoint(mk));
}

/**
 * Remote pictures and audio wait for a click: loading them at once would tell their host when the user
 * reads the reply. The placeholder names the host so the user knows whom the click contacts.
 */
function ClickToLoad({ source, what, children }: { source: MediaSource; what: string; children: (url: string) => ReactNode }) {
  const message = useContext(MessageKeyContext);
  const remembered = source.kind === 'remote' && message !== '' && loadedMedia.has(mediaKey(message, source.url));
  const [allowed, setAllowed] = useState(remembered);
  if (source.kind === 'local' && source.url === null) return <span className="media-waiting">{what}</span>;
  if (source.kind === 'remote' && !allowed && !remembered) {
    const allow = () => {
      if (message !== '') loadedMedia.add(mediaKey(message, source.url));
      setAllowed(true);
    };
    return (
      <button type="button" className="media-click-to-load" title={source.url} onClick={allow}>
        {`点击加载${what}（${source.host}）`}
      </button>
    );
  }
  return children(source.url!);
}

/** The pipeline's image renderer: size marks in the alt text, local files through the agent server. */
export function MarkdownImage({ node: _node, src, alt, ...rest }: ImageProps) {
  const source = useMediaSource(typeof src === 'string' ? src : '', true);
  if (typeof src !== 'string' || src === '') return null;
  const { alt: altText, width, height } = parseSizeMark(alt ?? '');
  if (source.kind === 'direct' && source.url.startsWith('data:') && !/^data:image\//i.test(source.url)) {
    return <span>{altText}</span>;
  }
  return (
    <ClickToLoad source={source} what="图片">
      {(url) => {
        if (width > 0 && height > 0) {
          const size = { width, height, minWidth: width, maxWidth: width, minHeight: height, maxHeight: height };
          return (
            <span className="custom-image" style={size}>
              <img {...rest} src={url} alt={altText || '图片'} />
            </span>
          );
        }
        return <img {...rest} src={url} alt={altText} />;
      }}
    </ClickToLoad>
  );
}

/** "audio@" links: `payload` is the source as it came from the pipeline. */
export function AudioPlayer({ payload, artist }: { payload: string; artist: string }) {
  const source = useMediaSource(payload, false);
  return (
    <ClickToLoad source={source} what="音频">
      {(url) => (
        <div className="player-wrapper">
          <audio controls>
            <source src={url} type={audioMimeType(url)} />
          </audio>
          <div className="player-footer">
            <span className="track-name">
              {' · '}
              <span>{artist}</span>
            </span>
          </div>
        </div>
      )}
    </ClickToLoad>
  );
}
