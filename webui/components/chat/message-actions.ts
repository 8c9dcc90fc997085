import { serverApi } from '@/client/connection';
import { saltedHash } from '@/client/salted-hash';
import { copyToClipboard } from '@/components/ui/clipboard';
import { popToast } from '@/components/ui/toast';

/**
 * Stops a streaming reply: the record stops showing the typing state at the
 * next render, and the server is asked to end the work. The reply's polling
 * goes on until the server ends the stream.
 */
export async function stopReply(record: { id: string; streaming?: boolean }): Promise<void> {
  record.streaming = false;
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
