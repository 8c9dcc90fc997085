import { createContext, useContext } from 'react';
import type { ActionHandlers } from './actions';

/** What the element renderers of one message need besides their own element. */
export interface RenderContextValue extends ActionHandlers {
  /** The message is still arriving; spelled `steaming` like the renderer's prop (a fixed name). */
  steaming: boolean;
}

export const RenderContext = createContext<RenderContextValue>({ steaming: false });

export function useRenderContext(): RenderContextValue {
  return useContext(RenderContext);
}

/** The chat kind of the conversation shown: the folder its stored texts are read from. Given by the page. */
export const ChatKindContext = createContext('');
