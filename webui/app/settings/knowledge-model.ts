import { create } from 'zustand';
import type { KnowledgeFolder, KnowledgeReply } from '@/client/api';
import { serverApi } from '@/client/connection';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';

/** How often the folders are read again while one of them is being indexed. */
export const KNOWLEDGE_POLL_MS = 400;

export interface KnowledgeSettingsState {
  folders: KnowledgeFolder[];
  /** The folder typed into the add field. */
  path: string;
}

export const useKnowledgeSettings = create<KnowledgeSettingsState>(() => ({ folders: [], path: '' }));

const setState = useKnowledgeSettings.setState;
const state = useKnowledgeSettings.getState;

let pollTimer: ReturnType<typeof setTimeout> | undefined;
let watching = false;

export const isIndexing = (folder: KnowledgeFolder) => folder.state !== 'ready';

function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = undefined;
  if (watching && state().folders.some(isIndexing)) pollTimer = setTimeout(() => void loadKnowledge(), KNOWLEDGE_POLL_MS);
}

/** Shows a reply's folders (and keeps reading them while one is indexing), or its refusal as a toast. */
function show(reply: KnowledgeReply): boolean {
  if (reply.err) {
    popToast(reply.err);
    return false;
  }
  setState({ folders: reply.folders ?? [] });
  schedulePoll();
  return true;
}

async function call(request: () => Promise<KnowledgeReply>): Promise<boolean> {
  try {
    return show(await request());
  } catch {
    popToast(Locale.Settings.Knowledge.Unreachable);
    return false;
  }
}

/** Reads the folders; while the page is open, again and again until none is indexing. */
export async function loadKnowledge(): Promise<void> {
  try {
    show(await serverApi.fetchKnowledgeFolders());
  } catch {
    // The server is not reachable: the list stays as it was.
  }
}

/** The settings page opened: the folders are read, and followed while they index. Returns the page's stop. */
export function watchKnowledge(): () => void {
  watching = true;
  void loadKnowledge();
  return () => {
    watching = false;
    clearTimeout(pollTimer);
    pollTimer = undefined;
  };
}

export function editKnowledgePath(path: string): void {
  setState({ path });
}

export async function addKnowledgeFolder(): Promise<void> {
  const path = state().path.trim();
  if (!path) return;
  if (await call(() => serverApi.addKnowledgeFolder(path))) setState({ path: '' });
}

export async function removeKnowledgeFolder(id: number): Promise<void> {
  await call(() => serverApi.removeKnowledgeFolder(id));
}

export async function reindexKnowledgeFolder(id: number): Promise<void> {
  await call(() => serverApi.reindexKnowledgeFolder(id));
}
