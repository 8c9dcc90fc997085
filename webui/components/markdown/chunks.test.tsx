import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { MarkdownContent } from './markdown';
import { splitAtRules } from './chunks';
import { groupPieces, LONG_TEXT_CHARS } from './deferred';
import { MarkdownChunk, MarkdownText } from './markdown-text';

describe('splitAtRules', () => {
  it.each([
    ['no rule', 'a\n\nb', ['a\n\nb']],
    ['after each rule line', 'a\n---\nb\n\n---\nc', ['a\n---\n', 'b\n\n---\n', 'c']],
    ['a rule at the very end', 'a\n---\n', ['a\n---\n']],
    ['not a rule at the start of the text', '---\na\n---\nb', ['---\na\n---\n', 'b']],
    ['only a bare "---" line', 'a\n--- \nb\n----\nc\n---', ['a\n--- \nb\n----\nc\n---']],
    ['not inside backtick fences', '```\nx\n---\ny\n```\n---\nz', ['```\nx\n---\ny\n```\n---\n', 'z']],
    ['a fence closes only with its own marker and length', '````\n```\n---\n````\n---\nz', ['````\n```\n---\n````\n---\n', 'z']],
    ['not inside tilde fences', '~~~js\n---\n~~~\n---\nz', ['~~~js\n---\n~~~\n---\n', 'z']],
    ['not inside display math', '$$\na\n---\n$$\n---\nz', ['$$\na\n---\n$$\n---\n', 'z']],
    ['a one-line formula opens nothing', '$$x$$\n---\nz', ['$$x$$\n---\n', 'z']],
    ['not inside an unclosed fence', '```\n---\nstill code', ['```\n---\nstill code']],
    ['never with reference definitions', 'see [a][r]\n---\n[r]: https://example.com', ['see [a][r]\n---\n[r]: https://example.com']],
    ['never with footnotes', 'x[^1]\n---\n[^1]: note', ['x[^1]\n---\n[^1]: note']],
  ])('%s', (_name, text, chunks) => {
    expect(splitAtRules(text)).toEqual(chunks);
    expect(chunks.join('')).toBe(text);
  });
});

describe('splitAtRules at blank lines of a long piece', () => {
  const long = 'p'.repeat(1000);
  it.each([
    ['before a paragraph', `${long}\n\nnext`, [`${long}\n\n`, 'next']],
    ['before a table, after several blank lines', `${long}\n\n\n| a |\n|---|`, [`${long}\n\n\n`, '| a |\n|---|']],
    ['not before a list item', `- ${long}\n\n- b\n\n1. c`, [`- ${long}\n\n- b\n\n1. c`]],
    ['not before an indented line', `- ${long}\n\n  more of the item`, [`- ${long}\n\n  more of the item`]],
    ['not inside a fence', `\`\`\`\n${long}\n\nx\n\`\`\``, [`\`\`\`\n${long}\n\nx\n\`\`\``]],
    ['not in a short piece', `short\n\n${long}`, [`short\n\n${long}`]],
    ['not in a text with an HTML comment block', `<!--\n${long}\n\nx -->`, [`<!--\n${long}\n\nx -->`]],
  ])('%s', (_name, text, chunks) => {
    expect(splitAtRules(text)).toEqual(chunks);
  });
});

it('renders a text in pieces as in one piece', () => {
  const text = [
    '# Title',
    'Setext heading',
    '---',
    'para with $x$ and **bold**',
    '',
    '---',
    '- item one',
    '- item two',
    '---',
    '> quote',
    '---',
    '1. first',
    '',
    '   more of first',
    '---',
    '| a | b |',
    '|---|---|',
    '| 1 | 2 |',
    '---',
    '```js',
    'const a = 1;',
    '---',
    '```',
    '$$',
    '\\frac{1}{2}',
    '---',
    '$$',
    'end',
    '',
    '- a loose list item ' + '很长的文字 '.repeat(200),
    '',
    '- second item',
    '',
    '  continued under it',
    '',
    'a paragraph ' + 'x '.repeat(600),
    '',
    '> a quote ' + 'y '.repeat(600),
    '',
    '    indented code',
    '',
    'last',
  ].join('\n');
  expect(splitAtRules(text).length).toBeGreaterThan(8);
  // Line breaks between blocks and the pieces' own boxes are the only difference: neither is shown.
  const html = (node: React.ReactNode) => {
    const copy = render(node).container.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('.markdown-piece').forEach((box) => box.replaceWith(...box.childNodes));
    return copy.innerHTML.replace(/>\n</g, '><');
  };
  expect(html(<MarkdownText text={text} />)).toBe(html(<MarkdownChunk text={text} />));
});

describe('groupPieces', () => {
  const piece = (chars: number) => 'x'.repeat(chars);
  it.each([
    { name: 'pieces drawn at once stand alone', sizes: [10, 20], eager: [true, true], groups: [[0, 1, true], [1, 1, true]] },
    {
      name: 'waiting pieces share runs up to an idle slice, broken by a piece drawn at once',
      sizes: [1000, 1000, 1000, 10, 100],
      eager: [false, false, false, true, false],
      groups: [[0, 2, false], [2, 1, false], [3, 1, true], [4, 1, false]],
    },
    { name: 'a piece longer than a slice is a run of its own', sizes: [100, 5000, 100], eager: [false, false, true], groups: [[0, 1, false], [1, 1, false], [2, 1, true]] },
  ])('$name', ({ sizes, eager, groups }) => {
    const pieces = sizes.map(piece);
    const grouped = groupPieces(pieces, eager);
    expect(grouped.map((g) => [g.first, g.texts.length, g.eager])).toEqual(groups);
    expect(grouped.flatMap((g) => g.texts)).toEqual(pieces);
  });
});

describe('a long finished text', { timeout: 60_000 }, () => {
  // 25 sections of ~300 characters, each ending in a rule: between two and three times the first paint.
  const section = (i: number) => `## 第${i}节\n\n${'说明文字，带有 **加粗** 与 `code`。'.repeat(12)}\n\n---\n`;
  const long = Array.from({ length: 25 }, (_, i) => section(i)).join('') + '结尾';
  const headings = (container: HTMLElement) => [...container.querySelectorAll('h2')].map((h) => h.textContent);

  afterEach(() => {
    // Unmounted before the test environment goes: pieces still waiting for idle time are dropped
    // with their stand-ins instead of drawing into a torn-down window.
    cleanup();
    vi.useRealTimers();
  });

  it.each([
    { shownFrom: 'start' as const, first: '第0节', notYet: '第24节' },
    { shownFrom: 'end' as const, first: '第24节', notYet: '第0节' },
  ])('draws the end seen first ($shownFrom) at once and every other piece in idle time', ({ shownFrom, first, notYet }) => {
    vi.useFakeTimers();
    const text = long.replaceAll('节', `节${shownFrom}`);
    const { container } = render(<MarkdownContent content={text} shownFrom={shownFrom} />);
    const drawnAtOnce = headings(container);
    expect(drawnAtOnce).toContain(first.replace('节', `节${shownFrom}`));
    expect(drawnAtOnce).not.toContain(notYet.replace('节', `节${shownFrom}`));
    expect(drawnAtOnce.length).toBeLessThan(12);
    expect(container.querySelector('.markdown-later')).not.toBeNull();

    act(() => vi.runAllTimers());
    expect(container.querySelector('.markdown-later')).toBeNull();
    const whole = render(<MarkdownContent content={text} shownFrom="all" />).container;
    expect(container.innerHTML).toBe(whole.innerHTML);
  });

  it('of more than LONG_TEXT_CHARS is not drawn in idle time, its stand-ins holding its text as it reads', () => {
    vi.useFakeTimers();
    const sections = Math.ceil(LONG_TEXT_CHARS / section(0).length) + 1;
    const text = Array.from({ length: sections }, (_, i) => section(i)).join('').replaceAll('节', '节long');
    const { container } = render(<MarkdownContent content={`\u0001\u0002${text}\u0003`} reply shownFrom="end" />);
    act(() => vi.runAllTimers());
    expect(headings(container).length).toBeLessThan(12);
    const standIns = [...container.querySelectorAll('.markdown-later')].map((standIn) => standIn.textContent).join('');
    expect(standIns).toContain('## 第0节long');
    expect(standIns).not.toMatch(/[\u0001-\u0003]/);
  });

  it('keeps the elements of its first piece when a second piece begins while it arrives', () => {
    const first = `${'第一段文字，'.repeat(80)}\n\n`;
    const { container, rerender } = render(<MarkdownContent content={first} steaming />);
    const paragraph = container.querySelector('p');
    expect(paragraph).not.toBeNull();
    rerender(<MarkdownContent content={`${first}## 第二段`} steaming />);
    expect(container.querySelectorAll('.markdown-piece')).toHaveLength(2);
    expect(container.querySelector('p')).toBe(paragraph);
  });

  it('is drawn whole at once while it is still arriving', () => {
    const { container } = render(<MarkdownContent content={long} steaming shownFrom="start" />);
    expect(container.querySelector('.markdown-later')).toBeNull();
    expect(headings(container)).toHaveLength(25);
  });

  it('draws more at once of pieces parsed before (a chat opened again), but not the whole text', () => {
    const fresh = render(<MarkdownContent content={long.replaceAll('节', '节fresh')} shownFrom="end" />).container;
    expect(headings(fresh).length).toBeLessThan(12);
    const text = long.replaceAll('节', '节again');
    render(<MarkdownContent content={text} shownFrom="all" />);
    const again = render(<MarkdownContent content={text} shownFrom="end" />).container;
    // Their elements still have to be styled and laid out: about two fifths of a new piece's cost.
    expect(headings(again).length).toBeGreaterThan(2 * headings(fresh).length);
    expect(headings(again).length).toBeLessThan(25);
  });
});
