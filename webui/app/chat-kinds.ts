/** The chat kinds as the shell and the chat list show them. */
import { KIND_NAMES } from '@/store/chat-kinds';

export interface KindLook {
  /** Session `topic` of the kind. */
  name: string;
  /** 128 × 128 line picture, drawn at 30 × 30. */
  icon: string;
  /** Locale keys under `Chat.` of the guide text and the input placeholder. */
  guideKey: 'Initd0' | 'Initd1' | 'Initd2' | 'Initd3' | 'Initd4';
  placeholderKey: 'Input0' | 'Input1' | 'Input2' | 'Input3' | 'Input4';
}

const KIND_LOOKS: Readonly<Record<string, KindLook>> = {
  '0': { name: KIND_NAMES['0'], icon: '/icons/kind-chat.svg', guideKey: 'Initd0', placeholderKey: 'Input0' },
  '1': { name: KIND_NAMES['1'], icon: '/icons/kind-flow.svg', guideKey: 'Initd1', placeholderKey: 'Input1' },
  '2': { name: KIND_NAMES['2'], icon: '/icons/kind-pen.svg', guideKey: 'Initd2', placeholderKey: 'Input2' },
  '3': { name: KIND_NAMES['3'], icon: '/icons/kind-learn.svg', guideKey: 'Initd3', placeholderKey: 'Input3' },
  '4': { name: KIND_NAMES['4'], icon: '/icons/kind-robot.svg', guideKey: 'Initd4', placeholderKey: 'Input4' },
};

/** Look of a kind; any code other than "0" to "3" is shown as Ai-Agent. */
export function kindLook(ctype: string): KindLook {
  return Object.prototype.hasOwnProperty.call(KIND_LOOKS, ctype) ? KIND_LOOKS[ctype] : KIND_LOOKS['4'];
}
