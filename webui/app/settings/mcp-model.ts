import { create } from 'zustand';
import type { McpCallView, McpReply, McpServerView, McpToolView } from '@/client/api';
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
  /** The newest logged tool calls, of the server `callsOf` names or of all when it is empty. */
  calls: McpCallView[];
  callsOf: string;
}

export const useMcpSettings = create<McpSettingsState>(() => ({
  servers: [],
  draft: '',
  editing: null,
  notes: {},
  testing: null,
  calls: [],
  callsOf: '',
}));

/** How often the open settings page reads the servers' states and the call log again. */
export const MCP_REFRESH_MS = 2000;

const setState = useMcpSettings.setState;
const state = useMcpSettings.getState;

/** What the user sees and confirms before anything starts: each server and what it runs or connects to. */
export type ConfirmLaunch = (preview: { name: string; launch: string[] }[]) => Promise<boolean>;

/** Counts the lists taken, so that a refresh sent before a change does not bring back what the change replaced. */
let serversTaken = 0;

function take(reply: McpReply): boolean {
  if (reply.err) {
    popToast(reply.err);
    return false;
  }
  if (reply.servers) {
    serversTaken += 1;
    setState({ servers: reply.servers });
  }
  return true;
}

async function guarded(work: () => Promise<void>): Promise<void> {
  try {
    await work();
  } catch {
    popToast(texts.Unreachable);
  }
}

/** Reads the servers with their states. */
export async function loadMcpServers(): Promise<void> {
  const before = serversTaken;
  try {
    const reply = await serverApi.mcp('servers');
    if (serversTaken === before) take(reply);
  } catch {
    // The server is not reachable: the list stays empty, as the other groups do then.
  }
}

/** Reads the newest calls of the chosen server (or of all). */
export async function loadMcpCalls(): Promise<void> {
  const callsOf = state().callsOf;
  try {
    const reply = await serverApi.mcpCalls(callsOf || undefined);
    // A choice made while this was on its way wins.
    if (reply.calls && state().callsOf === callsOf) setState({ calls: reply.calls });
  } catch {
    // As for the servers: what was shown stays until the server answers again.
  }
}

export function showCallsOf(server: string): Promise<void> {
  setState({ callsOf: server, calls: [] });
  return loadMcpCalls();
}

/**
 * Reads the servers and the call log now and again every `MCP_REFRESH_MS` while the page shows them, so a server
 * that starts, fails or restarts shows it; the answer stops the reading. A read starts only after the last one ended.
 */
export function watchMcpServers(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  const round = async () => {
    await Promise.all([loadMcpServers(), loadMcpCalls()]);
    if (!stopped) timer = setTimeout(() => void round(), MCP_REFRESH_MS);
  };
  void round();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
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
