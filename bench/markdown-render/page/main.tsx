/**
 * Benchmark page: grows one streaming reply the way the chat page renders it
 * (a fixed head and a changing tail) and times each update.
 */
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import '@/styles/globals.css';
import { Markdown } from '@/components/markdown';
import { buildReply } from './reply';

const noop = () => undefined;
const handlers = { dosubmit: noop, dosubmit_hid: noop, doinput: noop, doinput2: noop, doinput3: noop };

/** Where the chat page cuts a streaming reply: after the later of the last "\n---\n" and "[/fold]". */
function splitPoint(text: string): number {
  const rule = text.lastIndexOf('\n---\n');
  const fold = text.lastIndexOf('[/fold]');
  if (rule < 0 && fold < 0) return -1;
  return rule > fold ? rule + 5 : fold + 7;
}

function StreamingMessage({ text, split }: { text: string; split: boolean }) {
  const cut = split ? splitPoint(text) : -1;
  if (cut < 0) return <Markdown content={text} steaming keyid="m1" {...handlers} />;
  return (
    <>
      <Markdown content={text.slice(0, cut)} steaming keyid="m1_guding" {...handlers} />
      <br />
      <Markdown content={text.slice(cut)} steaming keyid="m1_biandong" {...handlers} />
    </>
  );
}

const root = createRoot(document.getElementById('root')!);

/** Milliseconds of one drawing: in total, and of it the browser's style and layout. */
function timedParts(draw: () => void): [number, number] {
  const start = performance.now();
  flushSync(draw);
  const committed = performance.now();
  // Style and layout belong to the cost of an update.
  void document.body.offsetHeight;
  const end = performance.now();
  return [end - start, end - committed];
}

const timed = (draw: () => void) => timedParts(draw)[0];

const pause = () => new Promise((resolve) => setTimeout(resolve, 0));

async function grow(total: number, step: number, split: boolean): Promise<[number, number, number][]> {
  const reply = buildReply(total);
  const samples: [number, number, number][] = [];
  timed(() => root.render(null));
  for (let length = step; length <= total; length += step) {
    const text = reply.slice(0, length);
    samples.push([length, ...timedParts(() => root.render(<StreamingMessage text={text} split={split} />))]);
    if (samples.length % 20 === 0) await pause();
  }
  return samples;
}

/** Only the updates of a window before each checkpoint, the reply drawn up to its start untimed. */
async function growWindows(checkpoints: number[], window: number, step: number): Promise<[number, number, number][]> {
  const reply = buildReply(Math.max(...checkpoints));
  const samples: [number, number, number][] = [];
  for (const checkpoint of checkpoints) {
    timed(() => root.render(null));
    const first = checkpoint - window;
    timed(() => root.render(<StreamingMessage text={reply.slice(0, first)} split />));
    await pause();
    for (let length = first + step; length <= checkpoint; length += step) {
      const text = reply.slice(0, length);
      samples.push([length, ...timedParts(() => root.render(<StreamingMessage text={text} split />))]);
    }
  }
  return samples;
}

/**
 * The reply with every section heading and formula marked by its length and `run`: the same layout, pieces
 * and formulas of other texts, so that nothing drawn in an earlier run is reused, nor the start of a shorter
 * reply drawn before.
 */
const variant = (text: string, run: number) => {
  const mark = `${text.length}.${run}`;
  return text
    .replaceAll('## 第', `## ${mark}第`)
    .replaceAll('E=mc^2', `E_{${mark}}=mc^2`)
    .replaceAll('$a_', `$a_{${mark}}`)
    .replaceAll('k^{2} =', `k^{2}_{${mark}} =`);
};

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

/**
 * One finished reply opened in the chat, from nothing, as the chat page draws it: the first paint (render,
 * commit, style and layout of what is drawn at once) and the time until every piece is drawn. The first
 * runs see a cold cache of parsed pieces (`fresh`); a last run draws the same text again, as when its
 * chat is opened a second time. Checks that the text drawn in the end is the whole text.
 */
async function fromScratch(length: number, runs: number) {
  const text = buildReply(length);
  const first: number[] = [];
  const complete: number[] = [];
  let again = 0;
  let whole = '';
  for (let run = 0; run <= runs; run += 1) {
    // Every piece of its own per run, so that every run but the last parses anew; the last repeats one.
    const content = variant(text, Math.min(run, runs - 1));
    timed(() => root.render(null));
    await pause();
    window.scrollTo(0, 0);
    const start = performance.now();
    const paint = timed(() => root.render(<Markdown content={content} keyid={`s${run}`} {...handlers} />));
    while (document.querySelector('.markdown-later')) await nextFrame();
    if (run < runs) {
      first.push(paint);
      complete.push(performance.now() - start);
    } else again = paint;
    await nextFrame();
    await nextFrame();
    whole = document.getElementById('root')!.textContent ?? '';
  }
  // The pieces drawn later are the same as when everything is drawn at once.
  timed(() => root.render(null));
  await pause();
  timed(() => root.render(<Markdown content={variant(text, runs - 1)} keyid="whole" shownFrom="all" {...handlers} />));
  // Code blocks take their final form (with buttons when tall) once laid out, before the next paint.
  await nextFrame();
  await nextFrame();
  const expected = document.getElementById('root')!.textContent ?? '';
  if (whole !== expected) throw new Error(`the progressively drawn text differs (${whole.length} vs ${expected.length} characters)`);
  return { first, complete, again };
}

/** One update of an unsplit renderer at a given length (the whole text parsed again). */
async function unsplitUpdate(length: number, runs: number): Promise<number[]> {
  const text = buildReply(length);
  const times: number[] = [];
  for (let run = 0; run < runs; run += 1) {
    timed(() => root.render(<StreamingMessage text={text.slice(0, length - 50)} split={false} />));
    await pause();
    times.push(timed(() => root.render(<StreamingMessage text={text} split={false} />)));
  }
  return times;
}

/** Only the first paint of a reply opened from nothing (for profiles of it). */
async function firstPaint(length: number, run: number): Promise<number> {
  timed(() => root.render(null));
  await pause();
  return timed(() => root.render(<Markdown content={variant(buildReply(length), run)} keyid={`p${run}`} {...handlers} />));
}

/**
 * A finished reply opened as the chat shows it (its end first, in a scrolling list of the window's height) and
 * scrolled to its start a screen at a time, each stop waiting until what is in view is drawn: the first paint,
 * the time until the whole reply has been on screen, and the most elements the list held at any stop.
 */
async function scrollThrough(length: number) {
  timed(() => root.render(null));
  await pause();
  const content = variant(buildReply(length), 0);
  const firstPaint = timed(() =>
    root.render(
      <div id="list" style={{ height: 800, overflowY: 'auto' }}>
        <Markdown content={content} keyid={`scroll${length}`} shownFrom="end" {...handlers} />
      </div>,
    ),
  );
  const list = document.getElementById('list')!;
  const standInSeen = () => {
    const box = list.getBoundingClientRect();
    return [...list.querySelectorAll('.markdown-later')].some((standIn) => {
      const r = standIn.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
  };
  const start = performance.now();
  let elements = 0;
  list.scrollTop = list.scrollHeight;
  for (;;) {
    await nextFrame();
    while (standInSeen()) await nextFrame();
    elements = Math.max(elements, list.querySelectorAll('*').length);
    if (list.scrollTop === 0) break;
    list.scrollTop -= list.clientHeight;
  }
  return { firstPaint, scrolledMs: performance.now() - start, elements };
}

Object.assign(window, { bench: { grow, growWindows, fromScratch, unsplitUpdate, firstPaint, scrollThrough } });
