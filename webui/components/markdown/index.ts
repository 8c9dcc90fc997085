/** The message renderer module, loaded lazily by the pages that show messages. */
import './katex.css';
import './github.css';
import './highlight.css';
import './renderer.css';

export { Markdown, Markdown2, MarkdownContent, type MarkdownProps, type MarkdownContentProps } from './markdown';
export { HtmlPopup, type HtmlPopupProps } from './html-popup';
export { showPopup, initPopupListener } from './popup';
export { ChatKindContext } from './render-context';
export type { ActionEvent, ActionHandlers, TextAction, TwoTextAction } from './actions';
