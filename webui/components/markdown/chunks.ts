/**
 * Splits a text part into pieces that can be parsed and memoised on their own: a
 * streaming reply grows at its end, and a long reply then costs only its last
 * piece per update. A piece ends after a line of "---" at the start of a line,
 * and, once it holds PIECE_CHARS, at a blank line before a line that starts a
 * new block at the left margin (not a list item: a list goes on past blank
 * lines). Nothing of Markdown continues past such points, except fenced code and
 * display math (tracked here), HTML blocks that run until their own end marker,
 * and link reference or footnote definitions, which may be used anywhere in the
 * text: a text with definitions stays whole, one with such HTML is cut only at rules.
 */
import { carrySpans } from '@/client/reply-marks';

/** Length from which a piece also ends at a blank line. */
const PIECE_CHARS = 400;
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;
const LONG_HTML_BLOCK = /^ {0,3}<(?:script|pre|style|textarea|!--|\?|!\[CDATA\[|![A-Za-z])/im;
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
const FENCE = /^\s*(`{3,}|~{3,})(.*)$/;
const MATH_FENCE = /^\s*(\${2,})(.*)$/;

interface OpenFence {
  marker: string;
  length: number;
}

function fenceOpening(line: string): OpenFence | null {
  const code = FENCE.exec(line);
  if (code && !(code[1][0] === '`' && code[2].includes('`'))) return { marker: code[1][0], length: code[1].length };
  const math = MATH_FENCE.exec(line);
  if (math && !math[2].includes('$')) return { marker: '$', length: math[1].length };
  return null;
}

function closesFence(line: string, fence: OpenFence): boolean {
  const match = (fence.marker === '$' ? MATH_FENCE : FENCE).exec(line);
  return !!match && match[1][0] === fence.marker && match[1].length >= fence.length && match[2].trim() === '';
}

/** Characters that can begin a fence or a rule once leading blanks are skipped. */
const MARKER_START = /[`~$-]/;

export function splitAtRules(text: string): string[] {
  const atRules = text.includes('\n---\n');
  const atBlankLines = text.length > PIECE_CHARS && !LONG_HTML_BLOCK.test(text);
  if ((!atRules && !atBlankLines) || DEFINITION.test(text)) return [text];
  const chunks: string[] = [];
  let start = 0;
  let lineStart = 0;
  let afterBlank = false;
  let fence: OpenFence | null = null;
  while (lineStart < text.length) {
    const newline = text.indexOf('\n', lineStart);
    const lineEnd = newline < 0 ? text.length : newline;
    let first = lineStart;
    while (first < lineEnd && (text[first] === ' ' || text[first] === '\t')) first += 1;
    if (first === lineEnd) {
      afterBlank = true;
      lineStart = lineEnd + 1;
      continue;
    }
    const newBlock =
      atBlankLines && afterBlank && !fence && first === lineStart && lineStart - start >= PIECE_CHARS &&
      !LIST_ITEM.test(text.slice(lineStart, lineStart + 12));
    if (newBlock) {
      chunks.push(text.slice(start, lineStart));
      start = lineStart;
    }
    afterBlank = false;
    // Lines that can neither open or close a fence nor be a rule are passed over without being cut out.
    if (MARKER_START.test(text[first])) {
      const line = text.slice(lineStart, lineEnd);
      if (fence) {
        if (closesFence(line, fence)) fence = null;
      } else {
        fence = fenceOpening(line);
        if (!fence && line === '---' && newline >= 0 && lineStart > start) {
          chunks.push(text.slice(start, newline + 1));
          start = newline + 1;
        }
      }
    }
    lineStart = lineEnd + 1;
  }
  if (start < text.length) chunks.push(text.slice(start));
  // Each piece is parsed alone: one that begins inside a span of outside text opens it again.
  return carrySpans(chunks);
}
