/**
 * Benchmark page: the real chat page on the real chat store, which the runner
 * fills through local storage before the page loads. It reports when the
 * newest message is on screen, streams a reply through the store as the
 * reply poller does, and records keydown → painted-input latencies.
 */
import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router-dom';
import '@/styles/globals.css';
import { Chat } from '@/components/chat/chat';
import { useChatStore } from '@/store/chat';
import { createMessage } from '@/store/records';

declare global {
  interface Window {
    bench: {
      /** ms from mount to the newest message's rendered body, and from navigation start. */
      firstRender: Promise<{ mountToReady: number; navToReady: number; rows: number }>;
      stream(total: number, perUpdate: number, intervalMs: number, separatorEvery: number): Promise<{ updates: number; seconds: number; length: number }>;
      /** Ends a running stream early (the reply keeps the text so far). */
      stopStream(): void;
      takeLatencies(): number[];
      latencyCount(): number;
    };
  }
}

const session = useChatStore.getState().currentSession();
const newestId = session.messages.at(-1)?.id;

/** With "?preload" the renderer module is loaded first, so that only the page itself is timed. */
const rendererReady = new URLSearchParams(location.search).has('preload') ? import('@/components/markdown') : Promise.resolve();

const firstRender = rendererReady.then(
  () =>
    new Promise<{ mountToReady: number; navToReady: number; rows: number }>((resolve) => {
      const mountStart = performance.now();
      createRoot(document.getElementById('root')!).render(
        <MemoryRouter>
          <Chat />
        </MemoryRouter>,
      );
      const check = () => {
        const row = document.querySelector(`[data-message-id="${newestId}"]`);
        if (row && (row.querySelector('.markdown-body') || row.querySelector('[class*="user-text"]'))) {
          const now = performance.now();
          resolve({ mountToReady: now - mountStart, navToReady: now, rows: document.querySelectorAll('[data-message-id]').length });
          return;
        }
        requestAnimationFrame(check);
      };
      check();
    }),
);

const latencies: number[] = [];
const keydownTimes: number[] = [];
firstRender.then(() => {
  const field = document.getElementById('chat-input')!;
  field.addEventListener('keydown', (e) => keydownTimes.push(e.timeStamp), true);
  field.addEventListener(
    'input',
    () => {
      const down = keydownTimes.shift();
      if (down !== undefined) requestAnimationFrame(() => latencies.push(performance.now() - down));
    },
    true,
  );
});

/** A Markdown reply: paragraphs, lists and code, with a rule every `separatorEvery` characters (0: none). */
function replyText(total: number, separatorEvery: number): string {
  const blocks = [
    '这是一段说明文字，介绍执行的步骤和结果。The agent opened the page and read the table. ',
    '- 第一项：打开浏览器\n- 第二项：访问网页\n- 第三项：保存结果\n\n',
    '```python\nfor i in range(10):\n    print(i * i)\n```\n\n',
    '| 列1 | 列2 |\n|---|---|\n| a | b |\n\n',
  ];
  let text = '';
  let sinceRule = 0;
  for (let i = 0; text.length < total; i++) {
    const block = blocks[i % blocks.length] + (i % blocks.length === 0 ? '\n\n' : '');
    text += block;
    sinceRule += block.length;
    if (separatorEvery > 0 && sinceRule >= separatorEvery) {
      text += '\n---\n';
      sinceRule = 0;
    }
  }
  return text.slice(0, total);
}

async function stream(total: number, perUpdate: number, intervalMs: number, separatorEvery: number) {
  const store = useChatStore.getState();
  const ctype = store.currentSession().ctype;
  const reply = createMessage({ role: 'assistant', content: '', streaming: true });
  store.updateCurrentSession((s) => {
    s.messages = s.messages.concat([createMessage({ role: 'user', content: '开始', isEnd: true }), reply]);
  });
  const text = replyText(total, separatorEvery);
  const started = performance.now();
  let updates = 0;
  await new Promise<void>((resolve) => {
    stopRequested = false;
    const timer = setInterval(() => {
      if (stopRequested) {
        clearInterval(timer);
        resolve();
        return;
      }
      // The poller replaces the whole text and records the change, as here.
      reply.content = text.slice(0, Math.min(total, reply.content.length + perUpdate));
      updates++;
      void store.onNewMessage(reply, ctype, false);
      if (reply.content.length >= total) {
        clearInterval(timer);
        resolve();
      }
    }, intervalMs);
  });
  reply.streaming = false;
  await store.onNewMessage(reply, ctype, true);
  return { updates, seconds: (performance.now() - started) / 1000, length: reply.content.length };
}

let stopRequested = false;

window.bench = {
  firstRender,
  stream,
  stopStream: () => {
    stopRequested = true;
  },
  takeLatencies: () => latencies.splice(0),
  latencyCount: () => latencies.length,
};
