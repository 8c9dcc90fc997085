/** The local test server of the benchmark: a growing reply, one step per poll. */
import { envelope, FakeAgentServer } from '@/tests/browser/fake-agent-server';
import { REPLY_CHARS, replyText, STEP_CHARS } from './stream-core';

export async function startReplyServer(): Promise<FakeAgentServer> {
  const full = replyText(REPLY_CHARS);
  let sent = 0;
  return new FakeAgentServer()
    .route('/v0/chat/chatmsg', () => {
      sent = 0;
      return { body: 'ok' };
    })
    .route('/v0/chat/chatmsg2', () => {
      sent = Math.min(REPLY_CHARS, sent + STEP_CHARS);
      const end = sent === REPLY_CHARS ? '**end++**end++' : '';
      return { body: envelope(full.slice(0, sent) + end) };
    })
    .start();
}
