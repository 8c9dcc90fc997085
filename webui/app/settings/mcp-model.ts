import { create } from 'zustand';
import type { McpReply, McpServerView, McpToolView } from '@/client/api';
import { serverApi } from '@/client/connection';
import { popToast } from '@/components/ui/toast';
import { Locale } from '@/locales';

const texts = Locale.Settings.Mcp;

export interface McpSettingsState {
  servers: McpServerView[];
  /** The JSON being imported, or the entry being edited (`editing` names the server it replaces). */
  draft: string;
  editing: string | null;
  /** The answer of the last "测试连接" or the log asked for, per server. */
  notes: Record<string, string>;
  testing: string | null;
}

export const useMcpSettings = create<McpSettingsState>(() => ({ servers: [], draft: '', editing: null, notes: {}, testing: null }));

const setState = useMcpSettings.setState;
const state = useMcpSettings.getState;

/** What the user sees and confirms before anything starts: each server and what it runs or connects to. */
export type ConfirmLaunch = (preview: { name: string; launch: string[] }[]) => Promise<boolean>;

function take(reply: McpReply): boolean {
  if (reply.err) {
    popToast(reply.err);
    return false;
  }
  if (reply.servers) setState({ servers: reply.servers });
  return true;
}

async function guarded(work: () => Promise<void>): Promise<void> {
  try {
    await work();
  } catch {
    popToast(texts.Unreachable);
  }
}

/** Reads the servers when the settings page opens. */
export async function loadMcpServers(): Promise<void> {
  try {
    take(await serverApi.mcp('servers'));
  } catch {
    // The server is not reachable: the list stays empty, as the other groups do then.
  }
}

export function editDraft(draft: string): void {
  setState({ draft });
}

export function editServer(server: McpServerView | null): void {
  setState({ draft: server ? server.entry : '', editing: server ? server.name : null });
}

/** Shows what the servers would start; saves them, confirmed, only when the user agrees to exactly that. */
async function confirmed(
  route: 'import' | 'confirm',
  body: Record<string, unknown>,
  confirm: ConfirmLaunch,
): Promise<boolean> {
  const preview = await serverApi.mcp(route, body);
  if (!take(preview) || !preview.preview || preview.shown === undefined) return false;
  if (!(await confirm(preview.preview))) return false;
  return take(await serverApi.mcp(route, { ...body, confirm: preview.shown }));
}

export function importDraft(confirm: ConfirmLaunch): Promise<void> {
  return guarded(async () => {
    const { draft, editing } = state();
    const body = editing ? { json: draft, replace: editing } : { json: draft };
    if (await confirmed('import', body, confirm)) {
      setState({ draft: '', editing: null });
      popToast(texts.Saved);
    }
  });
}

export function confirmServer(name: string, confirm: ConfirmLaunch): Promise<void> {
  return guarded(async () => {
    await confirmed('confirm', { name }, confirm);
  });
}

export function changeServer(
  name: string,
  change: Partial<Pick<McpServerView, 'enabled' | 'start_with_server' | 'sampling' | 'roots' | 'timeout_ms'>>,
): Promise<void> {
  return guarded(async () => {
    take(await serverApi.mcp('settings', { name, ...change }));
  });
}

export function removeServer(name: string): Promise<void> {
  return guarded(async () => {
    take(await serverApi.mcp('remove', { name }));
  });
}

export function chooseTool(server: string, tool: string, choice: McpToolView['choice']): Promise<void> {
  return guarded(async () => {
    take(await serverApi.mcp('tool', { server, tool, choice }));
  });
}

function note(name: string, text: string) {
  setState({ notes: { ...state().notes, [name]: text } });
}

export function testServer(name: string): Promise<void> {
  setState({ testing: name });
  return guarded(async () => {
    const reply = await serverApi.mcpCheck('test', name);
    note(name, reply.err ?? `${reply.text ?? ''}${reply.log ? `\n\n${reply.log}` : ''}`);
  }).finally(() => setState({ testing: null }));
}

export function showServerLog(name: string): Promise<void> {
  return guarded(async () => {
    const reply = await serverApi.mcpCheck('log', name);
    note(name, reply.err ?? (reply.log || '（日志为空）'));
  });
}
