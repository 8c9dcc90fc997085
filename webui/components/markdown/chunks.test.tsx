import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { splitAtRules } from './chunks';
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
  ].join('\n');
  expect(splitAtRules(text).length).toBeGreaterThan(5);
  // Line breaks between blocks are the only difference: they are not shown.
  const html = (node: React.ReactNode) => render(node).container.innerHTML.replace(/>\n</g, '><');
  expect(html(<MarkdownText text={text} />)).toBe(html(<MarkdownChunk text={text} />));
});
