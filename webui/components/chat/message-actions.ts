import { serverApi } from '@/client/connection';
import { saltedHash } from '@/client/salted-hash';
import { copyToClipboard } from '@/components/ui/clipboard';
import { popToast } from '@/components/ui/toast';
import { plainText } from '@/client/reply-marks';
import { Locale } from '@/locales';
import type { EditOutcome } from '@/store/chat-edits';

/**
 * Asks the server to end a streaming reply's work (the page shows the record
 * stopped through the chat store's `markStopped`). The reply's polling goes
 * on until the server ends the stream.
 */
export async function stopReply(record: { id: string }): Promise<void> {
  try {
    const answer = await serverApi.cancelReply(await saltedHash(record.id));
    if (answer !== '') popToast(answer);
  } catch (error) {
    console.error('[chat] cl failed', error);
    popToast('响应错误');
  }
}

/** The message's Markdown, without the authorship marks the renderer reads. */
export function copyMessage(content: string): void {
  void copyToClipboard(plainText(content));
}

/** The message as the reader sees it, without Markdown's marks. */
export function copyPlainText(content: string): void {
  void import('@/components/markdown/plain-text')
    .then(({ markdownToPlainText }) => copyToClipboard(markdownToPlainText(content)))
    .catch((error: unknown) => {
      console.error('[chat] plain text failed', error);
      popToast(Locale.Copy.Failed);
    });
}

/** What the page tells the user when an edit of messages did not happen. */
export function editOutcomeNotice(outcome: Exclude<EditOutcome, 'done'>): string {
  switch (outcome) {
    case 'busy':
      return '回复还在生成：请先停止它，或等它完成';
    case 'missing':
      return '这条消息已不在了';
    case 'unreachable':
      return '服务不可用：消息未更改';
  }
}
