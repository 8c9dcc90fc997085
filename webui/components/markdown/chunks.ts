/**
 * Splits a text part after its "---" lines so that each piece can be parsed and
 * memoised on its own: a streaming reply grows at its end, and a long reply then
 * costs only its last piece per update. Nothing of Markdown continues past a
 * line of "---" at the start of a line, except fenced code and display math
 * (tracked here) and link reference or footnote definitions, which may be used
 * anywhere in the text: a text with definitions stays whole.
 */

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

/**
 * The start of the next line to look at: a line that cannot open or close a fence nor be a rule is passed
 * over without being cut out of the text, which keeps the split of a long reply cheap at every update.
 */
function skipPlainLine(text: string, lineStart: number, lineEnd: number): number {
  let first = lineStart;
  while (first < lineEnd && (text[first] === ' ' || text[first] === '\t')) first += 1;
  return first < lineEnd && MARKER_START.test(text[first]) ? lineStart : lineEnd + 1;
}

export function splitAtRules(text: string): string[] {
  if (!text.includes('\n---\n') || DEFINITION.test(text)) return [text];
  const chunks: string[] = [];
  let start = 0;
  let lineStart = 0;
  let fence: OpenFence | null = null;
  while (lineStart < text.length) {
    const newline = text.indexOf('\n', lineStart);
    const lineEnd = newline < 0 ? text.length : newline;
    lineStart = skipPlainLine(text, lineStart, lineEnd);
    if (lineStart > lineEnd) continue;
    const line = text.slice(lineStart, lineEnd);
    if (fence) {
      if (closesFence(line, fence)) fence = null;
    } else {
      fence = fenceOpening(line);
      if (!fence && line === '---' && newline >= 0 && lineStart > 0) {
        chunks.push(text.slice(start, newline + 1));
        start = newline + 1;
      }
    }
    lineStart = lineEnd + 1;
  }
  if (start < text.length) chunks.push(text.slice(start));
  return chunks;
}
