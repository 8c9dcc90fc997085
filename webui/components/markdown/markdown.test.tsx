import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { Markdown, Markdown2 } from './markdown';
import { HtmlPopup } from './html-popup';
import { LazyMarkdown } from './lazy';
import { fileEndpoint } from '@/client/connection';
import { foldKey, setFoldOpen, THINKING_ID } from './fold';
import { useAppConfig } from '@/store/config';

const toasts = vi.hoisted(() => [] as string[]);
const copies = vi.hoisted(() => [] as string[]);
vi.mock('@/components/ui/toast', () => ({ popToast: (text: string) => toasts.push(text) }));
vi.mock('@/components/ui/clipboard', () => ({ copyToClipboard: async (text: string) => void copies.push(text) }));

afterEach(() => {
  cleanup();
  toasts.length = 0;
  copies.length = 0;
  vi.unstubAllGlobals();
});

function draw(content: string, props: Partial<Parameters<typeof Markdown>[0]> = {}) {
  return render(<Markdown content={content} {...props} />).container;
}

/** Outside the app the request key is "" and file sources form at once. */
const files = () => fileEndpoint('')!;

/** Clicks every "load" placeholder of remote media, as the user would. */
function loadRemoteMedia(container: HTMLElement) {
  for (const button of Array.from(container.querySelectorAll('.media-click-to-load'))) fireEvent.click(button);
  return container;
}

describe('wrapper', () => {
  it('defaults to 14px and an inherited font, and shows the loading icon instead of the text', () => {
    const body = draw('hi', { fontFamily: '' }).firstElementChild as HTMLElement;
    expect(body.className).toBe('markdown-body');
    expect(body.style.fontSize).toBe('14px');
    expect(body.style.fontFamily).toBe('inherit');
    expect(body.getAttribute('dir')).toBe('auto');
    const loading = draw('hidden text', { loading: true, fontSize: 18, fontFamily: 'KaiTi' });
    expect(loading.textContent).not.toContain('hidden text');
    expect(loading.querySelector('[class*="three-dots"]')).not.toBeNull();
    expect(render(<Markdown2 content="x" />).container.firstElementChild!.className).toBe('markdown-body2');
  });
});

it('loads lazily behind the three-dot icon', async () => {
  const { container } = render(<LazyMarkdown content="**loaded**" />);
  expect(container.querySelector('[class*="three-dots"]')).not.toBeNull();
  // The first import of the renderer module takes a while on a busy machine.
  expect((await screen.findByText('loaded', {}, { timeout: 15_000 })).tagName).toBe('STRONG');
});

describe('pipeline', () => {
  it('shows raw HTML as text', () => {
    const c = draw('before <b onclick="x()">bold</b> <script>alert(1)</script>\n\n<div>block</div>');
    expect(c.querySelector('b')).toBeNull();
    expect(c.querySelector('script')).toBeNull();
    expect(c.textContent).toContain('<b onclick="x()">bold</b>');
    expect(c.textContent).toContain('<div>block</div>');
  });

  it('turns line endings inside a paragraph into line breaks; paragraphs have direction auto', () => {
    const p = draw('line one\nline two').querySelector('p')!;
    expect(p.querySelector('br')).not.toBeNull();
    expect(p.getAttribute('dir')).toBe('auto');
  });

  it('renders inline and display math; \\( \\) stays text', () => {
    const c = draw('inline $a^2$ here\n\n$$\n\\frac{1}{2}\n$$\n\nescaped \\(x+1\\) text');
    expect(c.querySelector('.math-inline .katex')).not.toBeNull();
    expect(c.querySelector('div.math.math-display .katex-display')).not.toBeNull();
    expect(c.textContent).toContain('(x+1)');
    expect(c.querySelectorAll('.katex')).toHaveLength(2);
  });

  it('renders Chinese text in math without strict-mode warnings', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const c = draw('面积 $S = \\text{长} \\times 宽$ 和 $$\n\\text{速度}=\\frac{路程}{时间}\n$$');
      expect(c.querySelectorAll('.katex')).toHaveLength(2);
      expect(c.querySelector('.katex-error')).toBeNull();
      expect(warn).not.toHaveBeenCalled();
    } finally {
      warn.mockRestore();
    }
  });

  it('keeps footnote links within their own message, scrolling there without leaving the page', () => {
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      const text = '见注[^1]。\n\n[^1]: 注释内容';
      draw(text);
      const second = draw(text);
      const ref = second.querySelector<HTMLAnchorElement>('a[href^="#user-content-fn-"]')!;
      expect(ref.getAttribute('target')).toBeNull();
      const notPrevented = fireEvent.click(ref);
      expect(notPrevented).toBe(false);
      expect(scrolled).toHaveLength(1);
      expect(second.contains(scrolled[0])).toBe(true);
      expect(scrolled[0].textContent).toContain('注释内容');
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });

  it.each([
    ['a link command', '$\\href{javascript:alert(1)}{x}$ and $\\url{https://example.com}$', 'a'],
    ['markup in text', '$\\text{<img src=x onerror=alert(1)>}$', 'img'],
    ['an HTML class command', '$\\htmlClass{evil}{x} \\htmlData{x=1}{y}$', '.evil, [data-x]'],
  ])('draws %s in a formula as inert text, not as page markup', (_case, source, forbidden) => {
    const c = draw(source);
    expect(c.querySelector('.math-inline')).not.toBeNull();
    expect(c.querySelector(forbidden)).toBeNull();
  });

  it('turns the text between two dollar amounts into inline math', () => {
    const c = draw('costs $5 and $10 now');
    expect(c.querySelectorAll('.math-inline')).toHaveLength(1);
  });

  it('lets KaTeX mark a formula it cannot parse instead of failing the message', () => {
    const c = draw('bad $\\frac{1}{$ and more text');
    expect(c.textContent).toContain('and more text');
    expect(c.querySelector('.katex-error, .katex')).not.toBeNull();
  });

  it.each([
    ['mermaid', 'graph TD; A-->B'],
    ['unknownlang', 'some code'],
    ['', 'no language'],
    ['php-template', '<?php echo 1; ?>'],
  ])('leaves a block in %j plain', (lang, code) => {
    const c = draw('```' + lang + '\n' + code + '\n```\n\nafter');
    expect(c.querySelector('pre code')!.textContent).toContain(code);
    expect(c.querySelector('[class^="hljs-"]')).toBeNull();
    expect(c.textContent).toContain('after');
  });

  it('highlights a registered language, its own code element without classes', () => {
    const c = draw('```js\nconst a = "s"; // c\n```');
    const code = c.querySelector('pre code')!;
    expect(code.className).toBe('');
    expect(code.querySelector('.hljs-keyword')!.textContent).toBe('const');
    expect(code.querySelector('.hljs-string')).not.toBeNull();
  });

  it('renders GitHub extensions', () => {
    const c = draw('| a | b |\n|---|---|\n| 1 | 2 |\n\n~one~ ~~two~~\n\n- [x] done\n\nhttps://example.com');
    expect(c.querySelector('table td')!.textContent).toBe('1');
    expect(c.querySelectorAll('del')).toHaveLength(2);
    expect(c.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(c.querySelector('a[href="https://example.com"]')!.getAttribute('target')).toBe('_blank');
  });
});

describe('streaming placeholders', () => {
  const text =
    '[dots](x "loading-dots") [spin](x "loading-spinner") [shine](x "loading-shimmer") [other](submit@go "loading-other")';

  it('while streaming', () => {
    const dosubmit = vi.fn();
    const c = draw(text, { steaming: true, dosubmit });
    expect(c.querySelectorAll('.loading-dots > span')).toHaveLength(3);
    const spinner = c.querySelector('.loading-spinner')!;
    expect(spinner.getAttribute('role')).toBe('status');
    expect(spinner.getAttribute('aria-label')).toBe('loading');
    expect(c.querySelector('.loading-text-shimmer')!.textContent).toBe('shine');
    // Another "loading-" title is an ordinary (action) link while streaming.
    fireEvent.click(c.querySelector('button.linkin')!);
    expect(dosubmit).toHaveBeenCalledWith(expect.anything(), 'go');
  });

  it('after the reply is complete, changing only steaming', () => {
    const { container, rerender } = render(<Markdown content={text} steaming dosubmit={vi.fn()} />);
    rerender(<Markdown content={text} steaming={false} dosubmit={vi.fn()} />);
    expect(container.querySelector('.loading-dots, .loading-spinner, .loading-text-shimmer')).toBeNull();
    expect(container.querySelector('button')).toBeNull();
    expect(container.textContent!.trim()).toBe('shine');
  });
});

describe('action links', () => {
  const handlers = () => ({
    dosubmit: vi.fn(),
    dosubmit_hid: vi.fn(),
    doUpdateMsg: vi.fn(),
    doinput: vi.fn(),
    doinput2: vi.fn(),
    doinput3: vi.fn(),
  });

  it.each([
    ['submit@%E6%9F%A5!#@#!a\\nb', 'dosubmit', ['查 a\nb']],
    ['submithid@hid', 'dosubmit_hid', ['hid']],
    ['update@old', 'doUpdateMsg', ['old']],
    ['input@fill', 'doinput', ['fill']],
    ['input2@first!@#@!second', 'doinput2', ['first', 'second']],
    ['input2@same', 'doinput2', ['same', 'same']],
  ] as const)('%s calls %s, and is plain text without it', (href, handler, args) => {
    const h = handlers();
    const c = draw(`[Label](${href})`, h);
    const button = c.querySelector('button.linkin') as HTMLButtonElement;
    expect(button.textContent).toBe('Label');
    expect(button.getAttribute('title')).toBeNull();
    expect(button.style.background).not.toBe('');
    fireEvent.click(button);
    expect(h[handler]).toHaveBeenCalledWith(expect.anything(), ...args);
    cleanup();
    const plain = draw(`[Label](${href})`, { ...h, [handler]: undefined });
    expect(plain.querySelector('button, a')).toBeNull();
    expect(plain.querySelector('span')!.textContent).toBe('Label');
  });

  it('colours by theme', () => {
    useAppConfig.setState({ theme: 'light' });
    const light = draw('[L](copy@abc)').querySelector('button')!.style.background;
    cleanup();
    useAppConfig.setState({ theme: 'dark' });
    const dark = draw('[L](copy@abc)').querySelector('button')!.style.background;
    expect(light).toBe('rgba(249, 130, 142, 0.094)');
    expect(dark).not.toBe(light);
    useAppConfig.setState({ theme: 'light' });
  });

  it('copy@ copies the decoded text on click and right-click', async () => {
    const c = draw('[C](copy@two!#@#!words\\nnext)');
    await act(async () => void fireEvent.click(c.querySelector('button')!));
    await act(async () => void fireEvent.contextMenu(c.querySelector('button')!));
    expect(copies).toEqual(['two words\nnext', 'two words\nnext']);
  });

  it('tovak@ fetches the address as given and toasts the body; right-click fills the input', async () => {
    const fetchMock = vi.fn(async () => new Response('服务回复', { status: 500 }));
    vi.stubGlobal('fetch', fetchMock);
    const h = handlers();
    const c = draw('[T](tovak@http://127.0.0.1:29210/v0/a?x=%E4%B8%AD#$!@!$#%E6%96%87!#@#!x)', h);
    await act(async () => void fireEvent.click(c.querySelector('button')!));
    // The agent server's own address carries the request key ("" outside the app).
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:29210/v0/a?x=%E4%B8%AD&mk=', { method: 'GET' });
    expect(toasts).toEqual(['服务回复']);
    fireEvent.contextMenu(c.querySelector('button')!);
    expect(h.doinput3).toHaveBeenCalledWith(expect.anything(), '文 x');
  });

  it('tovak@ without a text part has no right-click action; a failed fetch toasts', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('refused'))));
    const h = handlers();
    const c = draw('[T](tovak@http://127.0.0.1:29210/down)', h);
    fireEvent.contextMenu(c.querySelector('button')!);
    expect(h.doinput3).not.toHaveBeenCalled();
    await act(async () => void fireEvent.click(c.querySelector('button')!));
    expect(toasts).toEqual(['服务异常，请"重启服务"']);
  });

  it('web@ opens only web addresses', () => {
    const c = draw('[W](web@https://example.com/%E4%B8%AD) [J](web@javascript:alert(1))');
    const link = c.querySelector('a.linkin')!;
    expect(link.getAttribute('href')).toBe('https://example.com/中');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(c.querySelectorAll('a')).toHaveLength(1);
    expect(c.textContent).toContain('J');
  });

  it.each([
    '[x](javascript:alert(1))',
    '[x](JAVASCRIPT:alert(1))',
    '[x](vbscript:msgbox(1))',
    '[x](data:text/html;base64,PHNjcmlwdD4=)',
  ])('%s is inert', (md) => {
    const c = draw(md);
    expect(c.querySelector('a')).toBeNull();
    expect(c.textContent).toBe('x');
  });

  it('plain links open in a new window', () => {
    const a = draw('[site](https://example.com/a "T")').querySelector('a')!;
    expect(a.getAttribute('href')).toBe('https://example.com/a');
    expect(a.getAttribute('target')).toBe('_blank');
    expect(a.getAttribute('title')).toBe('T');
  });

  it('a broken popup@ payload leaves an inert button and the rest of the message', () => {
    const c = draw('[P](popup@not-json) and **more**\n\n[Q](popup@%5B%22bottom%22,%22single%22%5D)', handlers());
    const [broken, good] = Array.from(c.querySelectorAll('button'));
    expect(broken.disabled).toBe(true);
    expect(good.disabled).toBe(false);
    expect(c.querySelector('strong')!.textContent).toBe('more');
  });

  it('audio@ plays local paths from the file endpoint and shows the title', () => {
    const c = loadRemoteMedia(draw('[label](audio@C:%5Cm%5C%E6%AD%8C.mp3 "Artist") [r](audio@https://h.example/a.ogg)'));
    const [local, remote] = Array.from(c.querySelectorAll('.player-wrapper'));
    const source = local.querySelector('audio source')!;
    expect(source.getAttribute('src')).toBe(files() + 'C%3A%5Cm%5C%E6%AD%8C.mp3');
    expect(source.getAttribute('type')).toBe('audio/mpeg');
    expect(local.querySelector('.track-name')!.textContent).toBe(' · Artist');
    expect(c.textContent).not.toContain('label');
    expect(remote.querySelector('source')!.getAttribute('src')).toBe('https://h.example/a.ogg');
    expect(remote.querySelector('source')!.getAttribute('type')).toBe('audio/ogg');
  });
});

describe('outside text in a reply', () => {
  const handlers = () => ({
    dosubmit: vi.fn(),
    dosubmit_hid: vi.fn(),
    doinput: vi.fn(),
    doinput2: vi.fn(),
    doinput3: vi.fn(),
    doUpdateMsg: vi.fn(),
  });
  const [R, O, C] = ['\u0001', '\u0002', '\u0003'];
  /** Everything a click on each action-looking element could do. */
  function clickAll(c: HTMLElement) {
    for (const el of Array.from(c.querySelectorAll('button, a'))) {
      fireEvent.click(el);
      fireEvent.contextMenu(el);
    }
  }
  function expectNothingHappened(h: ReturnType<typeof handlers>, fetches: ReturnType<typeof vi.fn>) {
    for (const handler of Object.values(h)) expect(handler).not.toHaveBeenCalled();
    expect(fetches).not.toHaveBeenCalled();
    expect(copies).toEqual([]);
    expect(document.querySelector('.popup-overlay')).toBeNull();
  }

  it.each([
    ['submit@%E4%BD%A0%E5%A5%BD'],
    ['submithid@rm%20-rf'],
    ['tovak@http://127.0.0.1:1/x#$!@!$#text'],
    ['copy@rm%20-rf%20~'],
    ['input@text'],
    ['input2@a!@#@!b'],
    ['update@id'],
    ['popup@%5B%7B%22type%22%3A%22text%22%7D%5D'],
    ['web@https://example.com/'],
  ])('shows the %s link of a model as its label, which does nothing', (target) => {
    const fetches = vi.fn();
    vi.stubGlobal('fetch', fetches);
    const h = handlers();
    const c = draw(`${R}结果：${O}看这里 [Label](${target}) 完${C}`, h);
    expect(c.querySelector('button')).toBeNull();
    expect(c.querySelector('a')).toBeNull();
    expect(c.textContent).toBe('结果：看这里 Label 完');
    clickAll(c);
    expectNothingHappened(h, fetches);
  });

  it("plays a model's audio like it shows its pictures: media, loaded only when asked for", () => {
    const c = draw(`${R}${O}[歌](audio@https://example.com/a.mp3 "歌手") ![图](https://example.com/p.png)${C}`, handlers());
    expect(c.querySelectorAll('.media-click-to-load')).toHaveLength(2);
    expect(c.querySelector('button.linkin')).toBeNull();
  });

  it("keeps the server's own links beside it live, and the model's ordinary links ordinary", () => {
    const h = handlers();
    const c = draw(
      `${R}点击切换：[甲](submithid@%E5%88%87%E6%8D%A2%E7%94%B2) ${O}[乙](submithid@x) [网页](https://example.com/) [脚本](javascript:alert(1))${C} [丙](submit@c)`,
      h,
    );
    const buttons = Array.from(c.querySelectorAll('button.linkin'));
    expect(buttons.map((b) => b.textContent)).toEqual(['甲', '丙']);
    fireEvent.click(buttons[0]);
    expect(h.dosubmit_hid).toHaveBeenCalledWith(expect.anything(), '切换甲');
    const links = Array.from(c.querySelectorAll('a'));
    expect(links.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('target')])).toEqual([
      ['网页', 'https://example.com/', '_blank'],
    ]);
    expect(c.textContent).toContain('脚本');
  });

  it.each([
    // A link that begins in outside text and ends in the server's.
    ['a link across the end of the span', `${R}${O}看 [点我](sub${C}mit@x) 服务`],
    // A definition in outside text makes a link of the server's bracketed words.
    ['a reference to a definition in outside text', `${R}服务的 [图片] 文字\n\n${O}[图片]: submit@evil${C}`],
    // Outside text cut off while it streams: the span runs to the end.
    ['a span still open at the end', `${R}服务 ${O}[点我](submit@x)`],
    // The text after a fold and after a rule is still inside the span.
    ['a span that runs past a fold', `${R}${O}开头 [fold:题]内[/fold] [点我](submit@x)${C}`],
    ['a span that runs past a rule', `${R}${O}开头\n\n---\n[点我](submit@x)${C}\n\n服务`],
  ])('makes no button of %s', (_, text) => {
    const c = draw(text, handlers());
    expect(c.querySelector('button')).toBeNull();
    expect(c.textContent).toContain(text.includes('图片') ? '图片' : '点我');
  });

  it('takes a reply stored before replies were marked as outside text whole, and a marked one as marked', () => {
    const h = handlers();
    const old = draw('[删除](submithid@x) [再问](submit@y)', { ...h, reply: true });
    expect(old.querySelector('button')).toBeNull();
    expect(old.textContent).toBe('删除 再问');
    const marked = draw(`${R}[再问](submit@y) ${O}[删除](submithid@x)${C}`, { ...h, reply: true });
    expect(Array.from(marked.querySelectorAll('button')).map((b) => b.textContent)).toEqual(['再问']);
    // Texts of the page itself (intro cards, palettes) are no replies and stay as written.
    expect(draw('[再问](submit@y)', h).querySelectorAll('button')).toHaveLength(1);
  });

  it('shows hidden actions the server broke in older replies as their label', () => {
    const fetches = vi.fn();
    vi.stubGlobal('fetch', fetches);
    const h = handlers();
    // A zero-width space before the "@" of hidden actions, as the server writes a model's text.
    const c = draw('[Hidden](submithid\u200b@x) [Beacon](tovak\u200b@http://127.0.0.1:1/x) [Also](<tovak\u200b@y z>) [Ask](submit@q)', h);
    expect(c.querySelector('a')).toBeNull();
    expect(Array.from(c.querySelectorAll('button.linkin')).map((b) => b.textContent)).toEqual(['Ask']);
    expect(c.textContent).toContain('Hidden');
    expect(c.textContent).not.toContain('127.0.0.1');
    expect(h.dosubmit_hid).not.toHaveBeenCalled();
    expect(fetches).not.toHaveBeenCalled();
  });
});

describe('remote media', () => {
  it('loads nothing from another host until the user clicks, and names that host', () => {
    const c = draw('![cat](https://tracker.example/p.png) [song](audio@https://cdn.example/a.mp3)');
    expect(c.querySelector('img, audio')).toBeNull();
    const buttons = Array.from(c.querySelectorAll('.media-click-to-load'));
    expect(buttons.map((b) => b.textContent)).toEqual(['点击加载图片（tracker.example）', '点击加载音频（cdn.example）']);
    fireEvent.click(buttons[0]);
    expect(c.querySelector('img')!.getAttribute('src')).toBe('https://tracker.example/p.png');
    expect(c.querySelector('audio')).toBeNull();
  });

  it('remembers a click for its message: opened again or in the export picture it loads, elsewhere it asks', () => {
    const text = '![cat](https://tracker.example/remembered.png)';
    fireEvent.click(draw(text, { keyid: 'msg-1' }).querySelector('.media-click-to-load')!);
    cleanup();
    expect(draw(text, { keyid: 'msg-1' }).querySelector('img')?.getAttribute('src')).toBe('https://tracker.example/remembered.png');
    cleanup();
    const exported = render(<Markdown2 content={text} keyid="msg-1" />).container;
    expect(exported.querySelector('img')).not.toBeNull();
    cleanup();
    expect(draw(text, { keyid: 'msg-2' }).querySelector('img')).toBeNull();
    expect(draw(text).querySelector('img')).toBeNull();
  });
});

describe('display formulas', () => {
  it.each([
    ['$$E = mc^2$$', 'display'],
    ['  $$E = mc^2$$  ', 'display'],
    ['质能方程 $$E = mc^2$$ 成立', 'inline'],
    ['$$a$$ 与 $$b$$', 'inline'],
    ['$E = mc^2$', 'inline'],
    ['$$\nE = mc^2\n$$', 'display'],
    ['`$$E$$`', 'none'],
  ])('%j draws as %s math', (text, kind) => {
    const c = draw(text);
    const shown = c.querySelector('.math-display .katex') ? 'display' : c.querySelector('.math-inline .katex') ? 'inline' : 'none';
    expect(shown).toBe(kind);
  });
});

describe('math bounds', () => {
  const matrix = (n: number) =>
    '$$\n\\begin{pmatrix}\n' + Array.from({ length: n }, () => Array(n).fill('1').join(' & ')).join(' \\\\\n') + '\n\\end{pmatrix}\n$$';

  it('renders a small matrix and shows a large one as its source in a code block', () => {
    expect(draw(matrix(3)).querySelector('.katex')).not.toBeNull();
    // 60×60 is well past the cell bound yet quick to parse here; the browser test takes 450×450.
    // Drawn whole at once: a long text otherwise leaves its later pieces for idle time.
    const big = draw(matrix(60) + '\n\nafter', { shownFrom: 'all' });
    expect(big.querySelector('.katex')).toBeNull();
    expect(big.querySelector('pre code')!.textContent).toContain('\\begin{pmatrix}');
    expect(big.textContent).toContain('after');
    const long = draw('$' + 'x+'.repeat(3000) + 'x$');
    expect(long.querySelector('.katex')).toBeNull();
    expect(long.querySelector('code')!.textContent).toMatch(/^x\+x\+/);
  });
});

describe('images', () => {
  it('frames a picture with a size mark and keeps the word as alt text', () => {
    const c = loadRemoteMedia(draw('![cat =120x80](https://h.example/c.png) ![dog =120](https://h.example/d.png)'));
    const frame = c.querySelector('span.custom-image') as HTMLElement;
    expect(frame.style.width).toBe('120px');
    expect(frame.style.maxHeight).toBe('80px');
    expect(frame.querySelector('img')!.getAttribute('alt')).toBe('cat');
    const plain = Array.from(c.querySelectorAll('img')).find((img) => !img.closest('.custom-image'))!;
    expect(plain.getAttribute('alt')).toBe('dog');
    expect(c.querySelectorAll('.custom-image')).toHaveLength(1);
  });

  it('names an unnamed framed picture', () => {
    expect(loadRemoteMedia(draw('![=10x10](https://h.example/c.png)')).querySelector('img')!.getAttribute('alt')).toBe('图片');
  });

  it.each([
    ['C:\\pics\\猫.png', files() + 'C%3A%5Cpics%5C%E7%8C%AB.png'],
    ['/home/u/a b.png', files() + '%2Fhome%2Fu%2Fa%20b.png'],
    // Characters that mean something in a query reach the server as part of the path.
    ['/home/u/a+b.png', files() + '%2Fhome%2Fu%2Fa%2Bb.png'],
    ['/home/u/x&y.png', files() + '%2Fhome%2Fu%2Fx%26y.png'],
    ['/home/u/c#d.png', files() + '%2Fhome%2Fu%2Fc%23d.png'],
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['https://h.example/%E7%8C%AB.png', 'https://h.example/猫.png'],
  ])('source %s', (src, expected) => {
    const md = src.includes(' ') ? `![x](<${src}>)` : `![x](${src})`;
    expect(loadRemoteMedia(draw(md)).querySelector('img')!.getAttribute('src')).toBe(expected);
  });

  it('shows a non-picture data: source as its alt text only', () => {
    const c = draw('![alt text](data:text/html;base64,PHNjcmlwdD4=)');
    expect(c.querySelector('img')).toBeNull();
    expect(c.textContent).toBe('alt text');
  });
});

describe('fold sections', () => {
  it('draws nothing inside a closed fold and its children once opened', () => {
    const c = draw('top[fold:Details]**inner**[/fold]');
    const details = c.querySelector('details.foldsummary') as HTMLDetailsElement;
    expect(details.querySelector('summary')!.textContent).toBe('Details');
    expect(details.querySelector('.folddiv')!.childElementCount).toBe(0);
    act(() => {
      details.open = true;
      details.dispatchEvent(new Event('toggle'));
    });
    expect(details.querySelector('strong')!.textContent).toBe('inner');
    fireEvent.click(details.querySelector('.folddiv > .linkin')!);
    expect(details.querySelector('strong')).toBeNull();
    expect(details.open).toBe(false);
  });

  it('opens a thinking section from the shared memory in every message drawn afterwards', () => {
    setFoldOpen(foldKey(THINKING_ID, 0, 0), true);
    const c = draw('[fold:🤔 思考中]thought[/fold]answer');
    expect((c.querySelector('details') as HTMLDetailsElement).open).toBe(true);
    expect(c.querySelector('.folddiv')!.textContent).toContain('thought');
    setFoldOpen(foldKey(THINKING_ID, 0, 0), false);
  });
});

describe('HtmlPopup', () => {
  beforeEach(() => useAppConfig.setState({ theme: 'light' }));

  it('shows the title and the text through the renderer, closes from the overlay and the button', () => {
    const onClose = vi.fn();
    const dosubmit_hid = vi.fn();
    const { container } = render(
      <HtmlPopup
        title="结果"
        content={'<h1>raw</h1>\n\n[go](submithid@x) [old](update@y)'}
        onClose={onClose}
        steaming
        dosubmit_hid={dosubmit_hid}
      />,
    );
    expect(container.querySelector('.popup-header h3')!.textContent).toBe('结果');
    const content = container.querySelector('.popup-content')!;
    expect(content.querySelector('h1')).toBeNull();
    expect(content.textContent).toContain('<h1>raw</h1>');
    expect(content.querySelectorAll('button')).toHaveLength(1);
    fireEvent.click(content.querySelector('button')!);
    expect(dosubmit_hid).toHaveBeenCalledWith(expect.anything(), 'x');
    const overlay = container.querySelector('.popup-overlay')!;
    const panel = container.querySelector('.popup-container')!;
    fireEvent.mouseDown(panel);
    fireEvent.click(panel);
    // A selection dragged from the panel onto the overlay ends in a click on the overlay.
    fireEvent.mouseDown(panel);
    fireEvent.click(overlay);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector('.popup-close-btn')!);
    fireEvent.mouseDown(overlay);
    fireEvent.click(overlay);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
