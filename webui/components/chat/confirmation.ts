/**
 * A confirmation the user clicked is sent as its token ("确认执行#…"). The list shows it as what was
 * confirmed, read from the request it answered: the numbered effects the server listed before its link.
 */
import { plainText } from '@/client/reply-marks';

const CONFIRMATION = /^确认执行#([0-9A-Za-z_-]+)$/;
const EFFECTS_HEADING = '这条指令将会：';
const EFFECT_LINE = /^\d+\.\s+(.*)$/;
const MARKDOWN_ESCAPE = /\\([\\`*_{}[\]()#+\-.!|<>~])/g;

export const CONFIRMED_PREFIX = '✅ 已确认：';
const SOMETHING_CONFIRMED = '安全护栏中的指令';
/** How far back the request of a confirmation is looked for: it is normally the message just before. */
const CONFIRMATION_LOOKBACK = 20;

interface Said {
  role: string;
  content: string;
}

/** The effects listed before the confirm link of `token` in `request`, or null when it has no such link. */
function confirmedEffects(request: string, token: string): string[] | null {
  const text = plainText(request);
  const link = text.indexOf('确认执行#' + token);
  if (link < 0) return null;
  const heading = text.lastIndexOf(EFFECTS_HEADING, link);
  if (heading < 0) return [];
  return text
    .slice(heading + EFFECTS_HEADING.length, link)
    .split('\n')
    .map((line) => EFFECT_LINE.exec(line.trim())?.[1])
    .filter((effect): effect is string => !!effect)
    .map((effect) => effect.replace(MARKDOWN_ESCAPE, '$1'));
}

/**
 * How a user message shows when it is a confirmation: "✅ 已确认：" and what was confirmed, found in the
 * latest earlier reply that carries its link. Null for any other message.
 */
export function confirmationLabel(message: Said, earlier: readonly Said[]): string | null {
  if (message.role !== 'user') return null;
  const token = CONFIRMATION.exec(message.content.trim())?.[1];
  if (!token) return null;
  for (let i = earlier.length - 1; i >= 0; i--) {
    if (earlier[i].role !== 'assistant') continue;
    const effects = confirmedEffects(earlier[i].content, token);
    if (effects) return CONFIRMED_PREFIX + (effects.length > 0 ? effects.join('；') : SOMETHING_CONFIRMED);
  }
  return CONFIRMED_PREFIX + SOMETHING_CONFIRMED;
}

/** The confirmation labels of a conversation's user messages, by message id. */
export function confirmationLabels(messages: readonly (Said & { id: string })[]): Map<string, string> {
  const labels = new Map<string, string>();
  messages.forEach((m, i) => {
    if (m.role !== 'user' || !m.content.startsWith('确认执行#')) return;
    const label = confirmationLabel(m, messages.slice(Math.max(0, i - CONFIRMATION_LOOKBACK), i));
    if (label) labels.set(m.id, label);
  });
  return labels;
}
