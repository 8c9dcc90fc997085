import { create } from 'zustand';
import type { KnowledgeEmbedding, KnowledgeFolder, KnowledgeReply } from '@/client/api';
import { serverApi } from '@/client/connection';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';

/** How often the folders are read again while one of them is being indexed. */
export const KNOWLEDGE_POLL_MS = 400;

export interface KnowledgeSettingsState {
  folders: KnowledgeFolder[];
  embedding: KnowledgeEmbedding;
  /** The folder typed into the add field. */
  path: string;
  /** The embedding model as typed, until it is saved. */
  model: string;
}

const noEmbedding = (): KnowledgeEmbedding => ({ model: '', vectors: 0, chunks: 0, error: '' });

export const useKnowledgeSettings = create<KnowledgeSettingsState>(() => ({
  folders: [],
  embedding: noEmbedding(),
  path: '',
  model: '',
}));

const setState = useKnowledgeSettings.setState;
const state = useKnowledgeSettings.getState;

let pollTimer: ReturnType<typeof setTimeout> | undefined;
let watching = false;

export const isIndexing = (folder: KnowledgeFolder) => folder.state !== 'ready';

/** Passages still wait for vectors of the picked model (and the provider has not refused). */
export const isEmbedding = (embedding: KnowledgeEmbedding) =>
  embedding.model !== '' && embedding.error === '' && embedding.vectors < embedding.chunks;

function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = undefined;
  const busy = state().folders.some(isIndexing) || isEmbedding(state().embedding);
  if (watching && busy) pollTimer = setTimeout(() => void loadKnowledge(), KNOWLEDGE_POLL_MS);
}

/** Shows a reply's folders (and keeps reading them while one is indexing), or its refusal as a toast. */
function show(reply: KnowledgeReply): boolean {
  if (reply.err) {
    popToast(reply.err);
    return false;
  }
  const embedding = reply.embedding ?? noEmbedding();
  // The typed model stays while it is being edited; a saved one shows what the server holds.
  const model = state().model === state().embedding.model ? embedding.model : state().model;
  setState({ folders: reply.folders ?? [], embedding, model });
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

export function editKnowledgeModel(model: string): void {
  setState({ model });
}

export async function saveKnowledgeModel(): Promise<void> {
  const model = state().model.trim();
  if (await call(() => serverApi.setKnowledgeEmbedding(model))) {
    setState({ model: state().embedding.model });
    popToast(model ? Locale.Settings.Knowledge.ModelSaved : Locale.Settings.Knowledge.ModelCleared);
  }
}

export async function removeKnowledgeFolder(id: number): Promise<void> {
  await call(() => serverApi.removeKnowledgeFolder(id));
}

export async function reindexKnowledgeFolder(id: number): Promise<void> {
  await call(() => serverApi.reindexKnowledgeFolder(id));
}
