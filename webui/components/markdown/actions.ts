import type { SyntheticEvent } from 'react';

/**
 * The event that triggered an action: a React event from an action button, or a
 * native one from a popup form. Handlers are expected to cancel its default action.
 */
export type ActionEvent = SyntheticEvent | Event;

export type TextAction = (event: ActionEvent, text: string) => void;
export type TwoTextAction = (event: ActionEvent, first: string, second: string) => void;

/** Handlers that action links call; each is optional, a link without its handler is plain text. */
export interface ActionHandlers {
  /** Send the text as the user's visible message. */
  dosubmit?: TextAction;
  /** Send the text without showing it as a user message. */
  dosubmit_hid?: TextAction;
  /** Ask the agent server again for an earlier reply. */
  doUpdateMsg?: TextAction;
  /** Replace the input box's text. */
  doinput?: TextAction;
  /** Fill an empty input box with the first text, else insert the second at the caret. */
  doinput2?: TwoTextAction;
  /** Put the quoted text into an empty input box, else insert it at the caret. */
  doinput3?: TextAction;
}
