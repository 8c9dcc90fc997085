/**
 * Text editing of the input panel as plain functions: given the input text and
 * what the field shows (value and selection), each returns the new input text
 * and where the caret or selection goes. The panel applies the results.
 *
 * Inserted texts use full-width punctuation: “ ” around paths and arguments,
 * "，" between chained steps.
 */

export const OPEN_QUOTE = '“';
export const CLOSE_QUOTE = '”';
export const STEP_COMMA = '，';
export const EMPTY_QUOTES = OPEN_QUOTE + CLOSE_QUOTE;
export const NEED_FIRST_STEP_TOAST = '请先执行前置功能！';

/** What the field shows; null when the field is not in the document. */
export interface FieldState {
  value: string;
  selectionStart: number;
  selectionEnd: number;
}

/** A new input text and an optional caret or selection to set afterwards. */
export interface Edit {
  text: string;
  /** Selection range to apply after the field has taken the text. */
  select?: [number, number];
  /** Caret to set at once (before the delayed placement, if any). */
  caretNow?: number;
}

export function replaceSelection(field: FieldState, insert: string): { text: string; caret: number } {
  const before = field.value.slice(0, field.selectionStart);
  const after = field.value.slice(field.selectionEnd);
  return { text: before + insert + after, caret: before.length + insert.length };
}

export function quote(text: string): string {
  return OPEN_QUOTE + text + CLOSE_QUOTE;
}

/** Pasted file paths, each quoted, joined by an ASCII comma. */
export function quotePaths(paths: readonly string[]): string {
  return paths.map(quote).join(',');
}

/** `doinput`: the selection that marks the part of a filled text to be typed over. */
export function fillSelection(text: string): [number, number] | null {
  if (text.startsWith('调试模式执行Agent任务“')) return [14, text.length - 1];
  if (text.startsWith('执行Agent任务“')) return [10, text.length - 1];
  if (text.endsWith('“xxx”')) return [text.length - 4, text.length - 1];
  return null;
}

export function fill(text: string): Edit {
  const select = fillSelection(text);
  return select ? { text, select } : { text };
}

function endsAsStep(text: string): boolean {
  return text.endsWith('\n') || text.endsWith(STEP_COMMA);
}

/**
 * `doinput2`: an empty input takes the first text A (a chain cannot start with
 * an empty A); otherwise the second text B joins the input at the caret as a
 * comma-separated step. Returns 'toast' for the refused start, null for no change.
 * A step that ends with an empty pair of quotes leaves the caret between them,
 * ready for the argument, wherever in the input the step went.
 */
export function fillOrExtend(input: string, field: FieldState | null, first: string, second: string): Edit | 'toast' | null {
  if (input === '') return first === '' ? 'toast' : { text: first };
  if (second === '') return null;

  const awaitsArgument = second.endsWith(EMPTY_QUOTES);
  const atCaret = field !== null && (field.selectionStart > 0 || field.selectionEnd > 0) && field.value !== '';
  if (atCaret) {
    const before = field.value.slice(0, field.selectionStart);
    const after = field.value.slice(field.selectionEnd);
    const lead = before !== '' && !endsAsStep(before) ? STEP_COMMA : '';
    const trail = after !== '' && !after.startsWith(STEP_COMMA) ? STEP_COMMA : '';
    const text = before + lead + second + trail + after;
    const stepEnd = before.length + lead.length + second.length;
    if (awaitsArgument) return { text, caretNow: stepEnd - 1, select: [stepEnd - 1, stepEnd - 1] };
    const caret = stepEnd + trail.length;
    return { text, select: [caret, caret] };
  }
  const text = input + (endsAsStep(input) ? '' : STEP_COMMA) + second;
  // The click that brought the step took the focus; it returns with the caret.
  return field && awaitsArgument ? { text, caretNow: text.length - 1, select: [text.length - 1, text.length - 1] } : { text };
}

/** `doinput3`: an empty input takes the quoted text; otherwise the text goes in at the caret. */
export function insertText(input: string, field: FieldState | null, text: string): Edit | null {
  if (input === '') return { text: quote(text) };
  if (text === '') return null;
  if (field && field.value !== '') {
    const r = replaceSelection(field, text);
    return { text: r.text, select: [r.caret, r.caret] };
  }
  return { text: input + quote(text) };
}

/** Tab: "询问" becomes a question to the large model; at the end of the text, an empty pair of quotes. */
export function tabCompletion(field: FieldState): Edit | null {
  const { value, selectionStart } = field;
  if (value.endsWith('询问')) {
    const text = value + '大模型' + EMPTY_QUOTES;
    return selectionStart > 0 ? { text, select: [text.length - 1, text.length - 1] } : { text };
  }
  if (selectionStart === value.length) {
    const text = value + EMPTY_QUOTES;
    return { text, select: [text.length - 1, text.length - 1] };
  }
  return null;
}

/** Enter with a modifier: a line break in place of the selection. */
export function lineBreak(field: FieldState): Edit {
  if (field.value === '') return { text: '\n' };
  const r = replaceSelection(field, '\n');
  return { text: r.text, select: [r.caret, r.caret] };
}

export type SendKind = 'nothing' | 'hidden' | 'turn';

/** How a text leaves the panel: blank text does nothing; suggestions to the agent go out hidden. */
export function sendKind(text: string): SendKind {
  if (text.trim() === '') return 'nothing';
  if ((text.startsWith('优化操作') && (text.includes('添加操作建议') || text.includes('添加用户建议'))) || text.includes('添加建议')) {
    return 'hidden';
  }
  return 'turn';
}

export interface KeyInfo {
  key: string;
  keyCode: number;
  isComposing: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type KeyAction =
  | { kind: 'lineBreak'; edit: Edit }
  | { kind: 'recall' }
  | { kind: 'tab'; edit: Edit | null }
  | { kind: 'send' }
  | { kind: 'default' };

/** The field's key rules, checked in order; the first that applies wins. */
export function keyAction(e: KeyInfo, input: string, field: FieldState, submitKey: string, composing: boolean): KeyAction {
  const modified = e.altKey || e.ctrlKey || e.shiftKey || e.metaKey;
  if (e.key === 'Enter' && modified) return { kind: 'lineBreak', edit: lineBreak(field) };
  // Alt/Ctrl with the arrow switch chats (the sidebar's shortcut) and must not also edit the draft.
  if (e.key === 'ArrowUp' && input === '' && !e.altKey && !e.ctrlKey && !e.metaKey) return { kind: 'recall' };
  if (e.key === 'Tab') return { kind: 'tab', edit: tabCompletion(field) };
  if (e.key === 'Enter' && e.keyCode !== 229 && !e.isComposing && !composing && submitKey === 'Enter' && !modified) {
    return { kind: 'send' };
  }
  return { kind: 'default' };
}
