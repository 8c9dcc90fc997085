import type { ComponentPropsWithoutRef, MouseEvent, ReactNode } from 'react';
import type { ActionScheme } from './links';
import {
  decodeAndUnescape,
  decodePayload,
  isWebAddress,
  linkBackground,
  matchActionScheme,
  splitInput2,
  splitTovakPayload,
  transformLinkUri,
} from './links';
import { useRenderContext, type RenderContextValue } from './render-context';
import { copyToClipboard, useThemeSetting } from './env';
import { fetchTovakAddress } from './tovak-fetch';
import { AudioPlayer } from './media';
import { parsePopupForm, showPopup } from './popup';

type LinkProps = ComponentPropsWithoutRef<'a'> & { node?: unknown };

/** Streaming placeholders; undefined when the link is to be handled as a link. */
function placeholder(title: string, steaming: boolean, children: ReactNode): ReactNode | undefined {
  if (title === 'loading-shimmer') {
    return steaming ? <span className="loading-text-shimmer">{children}</span> : <>{children}</>;
  }
  if (!steaming) return <span />;
  if (title === 'loading-spinner') return <span className="loading-spinner" role="status" aria-label="loading" />;
  if (title === 'loading-dots') {
    return (
      <span className="loading-dots">
        <span />
        <span />
        <span />
      </span>
    );
  }
  return undefined;
}

const REQUIRED_HANDLER: Partial<Record<ActionScheme, keyof RenderContextValue>> = {
  submit: 'dosubmit',
  submithid: 'dosubmit_hid',
  update: 'doUpdateMsg',
  input: 'doinput',
  input2: 'doinput2',
};

function ActionButton({
  colorText,
  title,
  onClick,
  onContextMenu,
  disabled,
  children,
}: {
  colorText: string;
  title?: string;
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
  onContextMenu?: (event: MouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  const theme = useThemeSetting();
  return (
    <button
      type="button"
      className="linkin"
      style={{ background: linkBackground(colorText, theme) }}
      title={title}
      onClick={onClick}
      onContextMenu={onContextMenu}
      disabled={disabled}
    >
      {children}
    </button>
  );
}

function WebLink({ address, title, children }: { address: string; title?: string; children: ReactNode }) {
  const theme = useThemeSetting();
  return (
    <a
      className="linkin"
      href={address}
      target="_blank"
      rel="noopener noreferrer"
      title={title}
      style={{ background: linkBackground(address, theme) }}
    >
      {children}
    </a>
  );
}

function copyAction(payload: string) {
  return (event: MouseEvent) => {
    event.preventDefault();
    void copyToClipboard(decodeAndUnescape(payload));
  };
}

function renderAction(
  scheme: ActionScheme,
  payload: string,
  title: string,
  ctx: RenderContextValue,
  children: ReactNode,
): ReactNode {
  const required = REQUIRED_HANDLER[scheme];
  if (required && !ctx[required]) return <span>{children}</span>;
  const decoded = decodePayload(payload);
  const text = decodeAndUnescape(payload);
  switch (scheme) {
    case 'tovak': {
      const { address, text: extra } = splitTovakPayload(payload);
      const { doinput3 } = ctx;
      return (
        <ActionButton
          colorText={payload}
          onClick={(event) => {
            event.preventDefault();
            void fetchTovakAddress(address);
          }}
          onContextMenu={extra !== null && doinput3 ? (event) => doinput3(event, decodeAndUnescape(extra)) : undefined}
        >
          {children}
        </ActionButton>
      );
    }
    case 'copy': {
      const copy = copyAction(payload);
      return (
        <ActionButton colorText={decoded} onClick={copy} onContextMenu={copy}>
          {children}
        </ActionButton>
      );
    }
    case 'submit':
    case 'submithid':
    case 'update':
    case 'input': {
      const handler = ctx[REQUIRED_HANDLER[scheme] as 'dosubmit']!;
      return (
        <ActionButton colorText={decoded} onClick={(event) => handler(event, text)}>
          {children}
        </ActionButton>
      );
    }
    case 'input2': {
      const [first, second] = splitInput2(text);
      const handler = ctx.doinput2!;
      return (
        <ActionButton colorText={decoded} onClick={(event) => handler(event, first, second)}>
          {children}
        </ActionButton>
      );
    }
    case 'web':
      // Only web pages open from a reply: no script, inline documents or local files.
      if (!isWebAddress(decoded)) return <span>{children}</span>;
      return <WebLink address={decoded}>{children}</WebLink>;
    case 'audio':
      return <AudioPlayer payload={payload} artist={title} />;
    case 'popup': {
      const form = parsePopupForm(decoded);
      const { dosubmit, dosubmit_hid } = ctx;
      // A broken form description leaves an inert button, never a broken message.
      return (
        <ActionButton
          colorText={decoded}
          disabled={form === null}
          onClick={form ? (event) => showPopup(event, dosubmit_hid, dosubmit, form) : undefined}
        >
          {children}
        </ActionButton>
      );
    }
  }
}

/**
 * In-page links (footnotes and their back references) scroll within the
 * message they belong to: the same ids repeat in other messages, and the
 * page's address must stay as it is, since it holds the route.
 */
function scrollToAnchor(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault();
  const link = event.currentTarget;
  let id: string;
  try {
    id = decodeURIComponent(link.getAttribute('href')!.slice(1));
  } catch {
    return;
  }
  const scope = link.closest('.markdown-body, .markdown-body2') ?? document;
  const target = Array.from(scope.querySelectorAll('[id]')).find((el) => el.id === id);
  target?.scrollIntoView({ block: 'nearest' });
}

/** The pipeline's link renderer: placeholders, action links, then ordinary links. */
export function MarkdownLink({ node: _node, href = '', title, children, ...rest }: LinkProps) {
  const ctx = useRenderContext();
  if (title?.startsWith('loading-')) {
    const shown = placeholder(title, ctx.steaming, children);
    if (shown !== undefined) return shown;
  }
  const action = matchActionScheme(href);
  if (action) return renderAction(action.scheme, action.payload, title ?? '', ctx, children);
  // Unsafe targets arrive emptied by the link transform.
  if (!href) return <span>{children}</span>;
  if (href.startsWith('#')) {
    return (
      <a {...rest} href={href} title={title} onClick={scrollToAnchor}>
        {children}
      </a>
    );
  }
  return (
    <a {...rest} href={href} title={title} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

/**
 * A link written in outside text (see outside-links.ts): an action link shows its label and does nothing, and
 * any other link is an ordinary one, its target made safe as the pipeline makes those of other links. An
 * audio player is media like a picture, which outside text shows too: it acts only when played.
 */
export function OutsideLink({ href = '', ...props }: LinkProps) {
  const action = matchActionScheme(href);
  if (action && action.scheme !== 'audio') return <span>{props.children}</span>;
  return <MarkdownLink {...props} href={transformLinkUri(href)} />;
}
