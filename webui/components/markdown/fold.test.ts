import { describe, expect, it } from 'vitest';
import { blockKeyHash, foldKey, parseFolds, THINKING_ID, type Part } from './fold';

const text = (content: string): Part => ({ type: 'text', content });
const fold = (title: string, inner: string, children: Part[], id = blockKeyHash(inner)): Part => ({
  type: 'fold',
  id,
  title,
  children,
});

describe('parseFolds', () => {
  const cases: [string, string, Part[]][] = [
    ['empty text', '', []],
    ['plain text', 'hello', [text('hello')]],
    [
      'text, fold, text',
      'a[fold:T]inner[/fold]b',
      [text('a'), fold('T', 'inner', [text('inner')]), text('b')],
    ],
    [
      'nested fold between plain pieces; the outer closer is the second one',
      'x[fold:Outer]p[fold:In]q[/fold]r[/fold]y',
      [
        text('x'),
        fold('Outer', 'p[fold:In]q[/fold]r', [text('p'), fold('In', 'q', [text('q')]), text('r')]),
        text('y'),
      ],
    ],
    ['unterminated fold shows its markers', 'a[fold:T]never closed', [text('a'), text('[fold:T]never closed')]],
    ['opener without "]" hides the rest', 'before[fold:half a ti', [text('before')]],
    ['title trimmed; thinking title gets the fixed id', '[fold:  🤔 思考中 ]x[/fold]', [fold('🤔 思考中', 'x', [text('x')], THINKING_ID)]],
    ['finished thinking', '[fold:✅ 思考完成]y[/fold]', [fold('✅ 思考完成', 'y', [text('y')], THINKING_ID)]],
    ['stopped thinking', '[fold:⚠️ 思考终止]z[/fold]', [fold('⚠️ 思考终止', 'z', [text('z')], THINKING_ID)]],
    ['empty fold has no children', '[fold:E][/fold]', [fold('E', '', [], '0')]],
    ['stray closer is text', 'a[/fold]b', [text('a[/fold]b')]],
    [
      'two folds in a row',
      '[fold:A]1[/fold][fold:B]2[/fold]',
      [fold('A', '1', [text('1')]), fold('B', '2', [text('2')])],
    ],
    [
      'inner opener without its closer leaves the outer unmatched',
      '[fold:A]x[fold:B]y[/fold]',
      [text('[fold:A]x[fold:B]y[/fold]')],
    ],
  ];
  it.each(cases)('%s', (_name, input, expected) => {
    expect(parseFolds(input)).toEqual(expected);
  });
});

describe('blockKeyHash', () => {
  // Vectors computed independently with 32-bit arithmetic on UTF-16 code units.
  it.each([
    ['', '0'],
    ['a', '3ssbk'],
    ['abc', '3sspt'],
    ['\uffff\uffffx', 'npg'],
    ['🤔', 'aunsoa'],
    ['思考'.repeat(150), 'qt23md'],
    ['A'.repeat(300), '2jnux'],
  ])('%j -> %s', (input, key) => {
    expect(blockKeyHash(input)).toBe(key);
  });

  it('stops changing once a growing text passes 200 code units', () => {
    const head = 'x'.repeat(199) + 'y';
    expect(blockKeyHash(head)).toBe('4p86o');
    expect(blockKeyHash(head + 'zzz')).toBe('4p86o');
    expect(blockKeyHash(head.slice(0, 150))).not.toBe(blockKeyHash(head.slice(0, 151)));
  });
});

it('fold keys join id, level and index', () => {
  expect(foldKey(THINKING_ID, 0, 2)).toBe('thinking_box_0_2');
});
