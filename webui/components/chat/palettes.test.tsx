import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { Markdown } from '@/components/markdown/markdown';
import { SAMPLE_AGENT_TASK } from '@/store/chat-kinds';
import {
  SAMPLE_MCP_SERVERS,
  PALETTES,
  SAMPLE_CIPHERTEXT,
  SAMPLE_DRESS_PICTURE,
  SAMPLE_GIRL_PICTURE,
  closingAfterSend,
  paletteText,
  togglePalette,
  type Palette,
  type PaletteEntry,
} from './palettes';

afterEach(cleanup);

/** What the renderer hands the page for one entry: the handler it calls and its texts. */
interface Delivered {
  handler: 'dosubmit' | 'doinput2';
  texts: string[];
}

/**
 * Renders a palette's Markdown through the message renderer and clicks every
 * button, so the texts are those that reach the page after the Markdown
 * parser, URL normalisation and payload decoding.
 */
function deliver(palette: Palette) {
  const calls: Delivered[] = [];
  const dosubmit = vi.fn((_e: unknown, text: string) => void calls.push({ handler: 'dosubmit', texts: [text] }));
  const doinput2 = vi.fn((_e: unknown, first: string, second: string) => void calls.push({ handler: 'doinput2', texts: [first, second] }));
  const { container } = render(<Markdown content={paletteText(palette.heading)} dosubmit={dosubmit} doinput2={doinput2} />);
  const byLabel = new Map<string, Delivered>();
  for (const button of container.querySelectorAll('button')) {
    fireEvent.click(button);
    byLabel.set(button.textContent!, calls.at(-1)!);
  }
  return { container, byLabel };
}

const entries = PALETTES.flatMap((palette) => palette.groups.flat().map((entry) => ({ palette, entry })));

/** Rendering is the slow part: each palette is rendered once for all lookups. */
const deliveredByPalette = new Map<Palette, Map<string, Delivered>>();
function deliveredIn(palette: Palette): Map<string, Delivered> {
  let found = deliveredByPalette.get(palette);
  if (!found) {
    found = deliver(palette).byLabel;
    cleanup();
    deliveredByPalette.set(palette, found);
  }
  return found;
}

function delivered(label: string): Delivered {
  const found = entries.find(({ entry }) => entry.label === label)!;
  return deliveredIn(found.palette).get(label)!;
}

function tableTexts(entry: PaletteEntry): string[] {
  return entry.kind === 'submit' ? [entry.text] : [entry.first, entry.second ?? entry.first];
}

describe('palette Markdown', () => {
  it.each(PALETTES.map((p) => [p.heading, p] as const))('%s renders as its heading and one paragraph of buttons per group', (_, palette) => {
    const { container, byLabel } = deliver(palette);
    const body = container.querySelector('.markdown-body')!;
    // A long text's pieces sit in boxes of their own: the blocks are what they hold.
    const blocks = [...body.children].flatMap((el) => (el.classList.contains('markdown-piece') ? [...el.children] : [el]));
    expect(blocks.map((el) => el.tagName)).toEqual(['H4', ...palette.groups.map(() => 'P')]);
    expect(body.querySelector('h4')!.textContent).toBe(palette.heading);
    // Nothing but the buttons: a broken link would leave its brackets and target as text.
    const paragraphs = [...body.querySelectorAll('p')];
    expect(paragraphs.map((p) => [...p.querySelectorAll('button')].map((b) => b.textContent))).toEqual(
      palette.groups.map((group) => group.map((entry) => entry.label)),
    );
    expect(paragraphs.map((p) => p.textContent)).toEqual(palette.groups.map((group) => group.map((e) => e.label).join('')));
    for (const group of palette.groups) {
      for (const entry of group) expect(byLabel.get(entry.label)?.handler).toBe(entry.kind === 'submit' ? 'dosubmit' : 'doinput2');
    }
  });

  it('every palette delivers clean texts: separators, escapes and line-break sequences are gone, quotes and fences pair up', () => {
    for (const palette of PALETTES) {
      for (const [label, { texts }] of deliveredIn(palette)) {
        for (const text of texts) {
          const where = `${label}: ${text}`;
          expect(text, where).not.toContain('!@#@!');
          expect(text, where).not.toContain('\\n');
          // The dress picture's address is the one text that keeps its own escapes.
          expect(text.replaceAll(SAMPLE_DRESS_PICTURE, ''), where).not.toMatch(/%[0-9A-Fa-f]{2}/);
          expect(text.split('“').length, where).toBe(text.split('”').length);
          expect(text.split('```').length % 2, where).toBe(1);
        }
        // Every step can extend a chain.
        expect(texts.at(-1), label).not.toBe('');
      }
    }
  });

  it('texts without escapes arrive exactly as written, "/", "+", "=" and ASCII quotes included', () => {
    const plain = entries.filter(({ entry }) => tableTexts(entry).every((t) => !t.includes('%') && !t.includes('\\n')));
    for (const { palette, entry } of plain) {
      expect(deliveredIn(palette).get(entry.label)?.texts, entry.label).toEqual(tableTexts(entry));
    }
    expect(plain.map(({ entry }) => entry.label)).toContain('🔓解密内容');
  });
});

describe('examples shared with the server', () => {
  it("every example of protocol/palette-examples.json reaches the input from its label's button, as the server's help shows it", () => {
    const shared: Record<string, Record<string, string>> = JSON.parse(
      readFileSync(path.join(import.meta.dirname, '..', '..', '..', 'protocol', 'palette-examples.json'), 'utf8'),
    );
    const delivered = new Map<string, Delivered>();
    for (const palette of PALETTES) {
      for (const [label, got] of deliver(palette).byLabel) delivered.set(label, got);
      cleanup();
    }
    for (const [family, examples] of Object.entries(shared)) {
      for (const [label, text] of Object.entries(examples)) {
        expect(delivered.get(label)?.texts ?? [], `${family} ${label}`).toContain(text);
      }
    }
  });
});

describe('escaped templates decode to what the agent server reads', () => {
  const fencedJson = (text: string, command: string) => {
    const match = new RegExp(`^${command}\`\`\`(.*)\`\`\`$`).exec(text);
    expect(match, text).not.toBeNull();
    return JSON.parse(match![1]);
  };

  it.each([
    ['🌿设置Cookie', '设置Cookie', { Name: 'session_id', Value: '202612', Domain: '127.0.0.1' }],
    ['🚥设置Cookie', '设置Cookie', { Name: 'session_id', Value: '202612', Path: '/' }],
    ['🎏设置请求头', '设置请求头', { 'User-Agent': 'Tovakmate' }],
    ['➕添加MCP服务', '添加MCP服务', SAMPLE_MCP_SERVERS],
  ] as const)('%s holds a JSON object between two fences', (label, command, object) => {
    const { texts } = delivered(label);
    expect(fencedJson(texts[0], command)).toEqual(object);
  });

  it('both request-header entries are the same template', () => {
    const [web, tools] = PALETTES.filter((p) => p.heading === '🌐网页操作' || p.heading === '🧰工具').map(
      (p) => deliveredIn(p).get('🎏设置请求头')!.texts,
    );
    expect(web).toEqual(tools);
  });

  it.each([
    ['⚓执行命令行', '命令行执行```c: && cd c:\\\\Users && dir```'],
    ['🛵Get请求', 'Get请求“https://xxx”'],
    ['🚚Post请求-数据', 'Post请求“https://xxx”，上传数据```xxx```'],
    ['🚛Post请求-文件', 'Post请求"https://xxx"，上传文件```桌面/1.txt```'],
  ])('%s', (label, text) => {
    expect(delivered(label).texts).toEqual([text, text]);
  });

  it('the logic test fills eight questions, one per line', () => {
    const [first, second] = delivered('🔹逻辑测试').texts;
    const lines = first.split('\n');
    expect(lines).toHaveLength(8);
    expect(lines.every((line) => line.length > 10 && !line.includes('\\'))).toBe(true);
    expect(second).toBe(first);
  });

  it('picture templates carry the sample addresses intact', () => {
    const edit = delivered('🌅修改图片').texts[0];
    const merge = delivered('🌇合并图片').texts[0];
    expect(edit).toBe(`修改图片“${SAMPLE_GIRL_PICTURE}”，修改要求“将图中的女生改为看着湖边坐着吃西瓜”`);
    expect(merge).toBe(`合并图片“${SAMPLE_GIRL_PICTURE}”和“${SAMPLE_DRESS_PICTURE}”，合并要求“将图1中的女生改为穿着图2中的黑色裙子”`);
    for (const address of [SAMPLE_GIRL_PICTURE, SAMPLE_DRESS_PICTURE]) {
      const url = new URL(address);
      expect(url.protocol).toBe('https:');
      expect(url.href).toBe(address);
    }
  });

  it('the ciphertext is standard Base64 and reaches the input unchanged', () => {
    expect(SAMPLE_CIPHERTEXT).toMatch(/^[A-Za-z0-9+/]+=*$/);
    expect(delivered('🔓解密内容').texts[0]).toBe('解密```' + SAMPLE_CIPHERTEXT + '```,解密密钥为```tvk```');
  });

  it('the Agent entry fills the whole sample task, and extends with an empty task', () => {
    expect(delivered('🤖执行Agent任务')).toEqual({ handler: 'doinput2', texts: [SAMPLE_AGENT_TASK, '执行Agent任务“”'] });
  });
});

describe('togglePalette', () => {
  it.each([
    ['closed: opens', '', 'A', { open: 'A' }],
    ['the same text closes', 'A', 'A', { open: '' }],
    ['another length closes, then re-opens', 'A', 'BB', { open: '', reopenLater: 'BB' }],
    ['the same length swaps at once', 'A', 'B', { open: 'B' }],
  ])('%s', (_, open, requested, want) => {
    expect(togglePalette(open, requested)).toEqual(want);
  });
});

describe('closingAfterSend', () => {
  it('closes the palette after an entry has sent, and keeps it open for entries that fill the input', () => {
    const order: string[] = [];
    const names = ['dosubmit', 'dosubmit_hid', 'doUpdateMsg', 'doinput', 'doinput2', 'doinput3'] as const;
    const handlers = Object.fromEntries(names.map((name) => [name, () => void order.push(name)])) as never;
    const wrapped = closingAfterSend(handlers, () => order.push('close'));
    const event = new Event('click');
    for (const name of names) (wrapped[name] as (...args: unknown[]) => void)(event, 'a', 'b');
    expect(order).toEqual(['dosubmit', 'close', 'dosubmit_hid', 'close', 'doUpdateMsg', 'doinput', 'doinput2', 'doinput3']);
  });
});
