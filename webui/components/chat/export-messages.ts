import type { Message } from '@/store/records';

/**
 * Copies of `messages` with their file-stored texts read back from the Host.
 * A text that was read empties the record's own `content`, as the chat page
 * does; an empty or failed read keeps the text the record still holds.
 */
export async function withStoredTexts(messages: readonly Message[], readStoredText: (id: string) => Promise<string>): Promise<Message[]> {
  return Promise.all(
    messages.map(async (m) => {
      if (!m.isFileStored) return m;
      let text = '';
      try {
        text = (await readStoredText(m.id)) ?? '';
      } catch (error) {
        console.warn('[export] stored text not readable', m.id, error);
      }
      if (text === '') return m;
      m.content = '';
      return { ...m, content: text, isFileStored: false };
    }),
  );
}

/** The mask's context messages, then the selected messages of the session in session order. */
export function messagesToExport(context: readonly Message[], messages: readonly Message[], selection: ReadonlySet<string>): Message[] {
  return [...context, ...messages.filter((m) => selection.has(m.id))];
}
