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

/** One message drawn once, from nothing: a completed reply opened in the chat. */
async function fromScratch(length: number, runs: number): Promise<number[]> {
  const text = buildReply(length);
  const times: number[] = [];
  for (let run = 0; run < runs; run += 1) {
    timed(() => root.render(null));
    await pause();
    times.push(timed(() => root.render(<Markdown content={text} keyid={`s${run}`} {...handlers} />)));
  }
  return times;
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

Object.assign(window, { bench: { grow, growWindows, fromScratch, unsplitUpdate } });
