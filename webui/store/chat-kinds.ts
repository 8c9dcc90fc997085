/** Chat kind codes (`ctype`) and the names sessions of each kind carry. */
export const KIND_NAMES: Readonly<Record<string, string>> = {
  '0': '对话',
  '1': '指令',
  '2': '记录',
  '3': '学习',
  '4': 'Ai-Agent',
};

/** Kinds the start-up check keeps, in the order new sessions are appended. */
export const STARTUP_KINDS: readonly string[] = ['4', '1'];

/** Name of a kind; unknown codes are treated as Ai-Agent, as everywhere in the UI. */
export function kindName(ctype: string): string {
  return KIND_NAMES[ctype] ?? KIND_NAMES['4'];
}

/**
 * Kinds whose replies are a model's text ("0" 对话, "4" Ai-Agent); the others' replies come from the agent
 * server itself. A model's text may act only in ways the user sees.
 */
export function repliesAreModelText(ctype: string): boolean {
  return ctype === '0' || ctype === '4';
}
