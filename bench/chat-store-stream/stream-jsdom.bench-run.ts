// @vitest-environment jsdom
import { it } from 'vitest';
import { messageReplyPause } from '@/store/chat-reply';
import { MiB, REPLY_CHARS, STEP_CHARS, streamOnce } from './stream-core';
import { startReplyServer } from './stream-server';

it('jsdom: chat store writes while a 100 000-character reply streams', async () => {
  // The Host takes the long final text, as in the app.
  window.__TOVAK__ = { invoke: async () => '/data/4/session' } as unknown as NonNullable<Window['__TOVAK__']>;
  const server = await startReplyServer();
  const rows = [];
  for (const bytes of [1 * MiB, 8 * MiB]) {
    await streamOnce(server.baseUrl, bytes); // warm-up
    rows.push(await streamOnce(server.baseUrl, bytes));
  }
  await server.stop();
  console.log(
    `\njsdom ${process.version}: reply of ${REPLY_CHARS} characters in steps of ${STEP_CHARS}; ` +
      `pause after a reply of n characters: ${[999, 4999, 9999, 49999, 50000].map((n) => `${n}→${messageReplyPause(n)} ms`).join(', ')}`,
  );
  console.table(rows);
});
