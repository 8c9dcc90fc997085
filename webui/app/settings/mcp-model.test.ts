import { afterEach, describe, expect, it, vi } from 'vitest';
import type { McpCallsReply, McpReply, McpServerView } from '@/client/api';

const api = vi.hoisted(() => ({ mcp: vi.fn(), mcpCalls: vi.fn(), mcpCheck: vi.fn() }));
vi.mock('@/client/connection', async (original) => ({
  ...(await original<typeof import('@/client/connection')>()),
  serverApi: api,
}));
vi.mock('@/components/ui/toast', () => ({ popToast: vi.fn() }));

const mcp = await import('./mcp-model');

function server(name: string, status: McpServerView['status']): McpServerView {
  return {
    name,
    transport: 'stdio',
    entry: '{}',
    launch: [],
    enabled: true,
    confirmed: true,
    start_with_server: true,
    timeout_ms: 30000,
    roots: [],
    sampling: false,
    status,
    last_error: '',
    tool_count: 0,
    tools: [],
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const statuses = () => mcp.useMcpSettings.getState().servers.map((s) => `${s.name}:${s.status}`);

afterEach(() => {
  vi.useRealTimers();
  vi.resetAllMocks();
  mcp.useMcpSettings.setState({ servers: [], calls: [], callsOf: '' });
});

describe('MCP settings model', () => {
  it('reads the states again while watched, so a start or failure shows, and stops reading when told', async () => {
    vi.useFakeTimers();
    api.mcpCalls.mockResolvedValue({ calls: [] });
    api.mcp.mockResolvedValueOnce({ servers: [server('fs', 'starting')] });
    api.mcp.mockResolvedValueOnce({ servers: [server('fs', 'ready')] });
    api.mcp.mockResolvedValue({ servers: [server('fs', 'failed')] });

    const stop = mcp.watchMcpServers();
    await vi.advanceTimersByTimeAsync(0);
    expect(statuses()).toEqual(['fs:starting']);
    await vi.advanceTimersByTimeAsync(mcp.MCP_REFRESH_MS);
    expect(statuses()).toEqual(['fs:ready']);
    await vi.advanceTimersByTimeAsync(mcp.MCP_REFRESH_MS);
    expect(statuses()).toEqual(['fs:failed']);
    expect(api.mcpCalls).toHaveBeenCalledTimes(3);

    stop();
    const reads = api.mcp.mock.calls.length;
    await vi.advanceTimersByTimeAsync(mcp.MCP_REFRESH_MS * 5);
    expect(api.mcp.mock.calls.length).toBe(reads);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a refresh sent before a change does not bring back the list the change replaced', async () => {
    const late = deferred<McpReply>();
    api.mcp.mockImplementation((route: string) =>
      route === 'servers' ? late.promise : Promise.resolve({ servers: [server('fs', 'starting')] }),
    );
    const refresh = mcp.loadMcpServers();
    await mcp.changeServer('fs', { start_with_server: true });
    late.resolve({ servers: [server('fs', 'stopped')] });
    await refresh;
    expect(statuses()).toEqual(['fs:starting']);
  });

  it('shows the calls of the chosen server; an answer for an earlier choice is dropped', async () => {
    const all = deferred<McpCallsReply>();
    const call = { at: 1, server: 'fs', tool: 'read', outcome: '完成', arguments: '{}' };
    api.mcpCalls.mockImplementation((only?: string) =>
      only ? Promise.resolve({ calls: [call] }) : all.promise,
    );
    const before = mcp.loadMcpCalls();
    await mcp.showCallsOf('fs');
    expect(api.mcpCalls).toHaveBeenLastCalledWith('fs');
    all.resolve({ calls: [{ ...call, server: 'web', tool: 'fetch' }] });
    await before;
    expect(mcp.useMcpSettings.getState().calls).toEqual([call]);

    await mcp.showCallsOf('');
    expect(api.mcpCalls).toHaveBeenLastCalledWith(undefined);
  });
});
