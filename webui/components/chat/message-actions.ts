import { serverApi } from '@/client/connection';
import { saltedHash } from '@/client/salted-hash';
import { copyToClipboard } from '@/components/ui/clipboard';
import { popToast } from '@/components/ui/toast';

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

export function copyMessage(content: string): void {
  void copyToClipboard(content);
}
