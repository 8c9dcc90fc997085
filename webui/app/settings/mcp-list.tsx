import { useState } from 'react';
import type { McpCallView, McpServerView, McpToolView } from '@/client/api';
import { askConfirm } from '@/components/ui/confirm';
import { IconButton } from '@/components/ui/icon-button';
import { ConfirmIcon, ReloadIcon } from '@/components/ui/icons';
import { List, ListItem } from '@/components/ui/list';
import { Select } from '@/components/ui/select';
import { Locale } from '@/locales';
import {
  changeServer,
  chooseTool,
  confirmServer,
  editDraft,
  editServer,
  importDraft,
  removeServer,
  showCallsOf,
  showServerLog,
  testServer,
  useMcpSettings,
  type ConfirmLaunch,
} from './mcp-model';
import styles from './settings.module.css';

const texts = Locale.Settings.Mcp;

/** The confirmation lists every server with the exact command line, folder and environment it starts with. */
const confirmLaunch: ConfirmLaunch = (preview) =>
  askConfirm(
    <div data-mcp-confirm>
      <div>{texts.ConfirmTitle}</div>
      {preview.map((server) => (
        <div key={server.name}>
          <strong>{server.name}</strong>
          <pre className={styles.mcpLaunch}>{server.launch.join('\n')}</pre>
        </div>
      ))}
    </div>,
  );

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (value: boolean) => void }) {
  return (
    <label>
      <input type="checkbox" aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function ToolLine({ server, tool }: { server: string; tool: McpToolView }) {
  const hint = tool.read_only ? texts.ReadOnly : tool.destructive ? texts.Destructive : '';
  return (
    <div data-mcp-tool={tool.name}>
      <span title={tool.description}>
        {tool.name}
        {hint && ` （${hint}）`}
      </span>{' '}
      <Select
        aria-label={tool.name}
        value={tool.choice}
        onChange={(e) => void chooseTool(server, tool.name, e.target.value as McpToolView['choice'])}
      >
        {(['default', 'always', 'ask'] as const).map((choice) => (
          <option key={choice} value={choice}>
            {texts.Choice[choice]}
          </option>
        ))}
      </Select>
    </div>
  );
}

function TimeLimit({ server }: { server: McpServerView }) {
  const [seconds, setSeconds] = useState(String(server.timeout_ms / 1000));
  return (
    <label>
      {texts.Timeout}
      <input
        type="number"
        min={1}
        max={3600}
        className={styles.port}
        aria-label={texts.Timeout}
        value={seconds}
        onChange={(e) => setSeconds(e.target.value)}
        onBlur={() => void changeServer(server.name, { timeout_ms: Math.round(Number(seconds) * 1000) })}
      />
    </label>
  );
}

function Roots({ server }: { server: McpServerView }) {
  const [roots, setRoots] = useState(server.roots.join('\n'));
  return (
    <div className={styles.mcpRow}>
      <textarea aria-label={texts.Roots} placeholder={texts.Roots} rows={2} value={roots} onChange={(e) => setRoots(e.target.value)} />
      <IconButton text={texts.SaveRoots} bordered onClick={() => void changeServer(server.name, { roots: roots.split('\n') })} />
    </div>
  );
}

function ServerItem({ server }: { server: McpServerView }) {
  const note = useMcpSettings((s) => s.notes[server.name]);
  const testing = useMcpSettings((s) => s.testing === server.name);
  const state = server.confirmed ? texts.Status[server.status] : texts.NotConfirmed;
  const subTitle = `${state} · ${texts.Tools(server.tool_count)}${server.last_error ? ` · ${server.last_error}` : ''}`;
  return (
    <ListItem title={server.name} subTitle={subTitle} vertical>
      <div data-mcp-server={server.name} data-mcp-status={server.confirmed ? server.status : 'unconfirmed'}>
        <div className={styles.mcpRow}>
          <Switch label={texts.Enabled} checked={server.enabled} onChange={(enabled) => void changeServer(server.name, { enabled })} />
          <Switch
            label={texts.StartWithServer}
            checked={server.start_with_server}
            onChange={(value) => void changeServer(server.name, { start_with_server: value })}
          />
          <Switch label={texts.Sampling} checked={server.sampling} onChange={(sampling) => void changeServer(server.name, { sampling })} />
          <TimeLimit server={server} />
        </div>
        <div className={styles.mcpRow}>
          {!server.confirmed && (
            <IconButton icon={<ConfirmIcon />} text={texts.ConfirmLaunch} bordered onClick={() => void confirmServer(server.name, confirmLaunch)} />
          )}
          <IconButton
            icon={<ReloadIcon />}
            text={testing ? texts.Testing : texts.Test}
            bordered
            disabled={testing || !server.confirmed}
            onClick={() => void testServer(server.name)}
          />
          <IconButton text={texts.Log} bordered onClick={() => void showServerLog(server.name)} />
          <IconButton text={texts.Edit} bordered onClick={() => editServer(server)} />
          <IconButton
            text={texts.Remove}
            bordered
            onClick={() => void askConfirm(texts.RemoveAsk(server.name)).then((yes) => (yes ? removeServer(server.name) : undefined))}
          />
        </div>
        <Roots server={server} />
        {server.tools.map((tool) => (
          <ToolLine key={tool.name} server={server.name} tool={tool} />
        ))}
        {note && <pre className={styles.mcpLaunch} data-mcp-note>{note}</pre>}
      </div>
    </ListItem>
  );
}

function CallLine({ call }: { call: McpCallView }) {
  return (
    <li className={styles.mcpCall} data-mcp-call={`${call.server}/${call.tool}`}>
      <span className={styles.mcpCallTime}>{new Date(call.at).toLocaleString()}</span>
      <span>
        {call.server}/{call.tool}
      </span>
      <span data-mcp-call-outcome>{call.outcome}</span>
      {call.arguments && call.arguments !== '{}' && <code className={styles.mcpCallArguments}>{call.arguments}</code>}
    </li>
  );
}

/** The newest tool calls, of one server or of all. */
function CallLog({ servers }: { servers: McpServerView[] }) {
  const calls = useMcpSettings((s) => s.calls);
  const callsOf = useMcpSettings((s) => s.callsOf);
  return (
    <ListItem title={texts.Calls} subTitle={texts.CallsSubTitle} vertical>
      <div data-mcp-calls>
        <Select aria-label={texts.CallsOf} value={callsOf} onChange={(e) => void showCallsOf(e.target.value)}>
          <option value="">{texts.CallsAll}</option>
          {servers.map((server) => (
            <option key={server.name} value={server.name}>
              {server.name}
            </option>
          ))}
        </Select>
        {calls.length === 0 ? (
          <div className={styles.mcpCallTime}>{texts.CallsEmpty}</div>
        ) : (
          <ol className={styles.mcpCalls}>
            {calls.map((call, index) => (
              <CallLine key={`${call.at}-${index}`} call={call} />
            ))}
          </ol>
        )}
      </div>
    </ListItem>
  );
}

/** The MCP servers whose tools Agent runs use: import, confirm what starts, state, tools and their approvals. */
export function McpList() {
  const servers = useMcpSettings((s) => s.servers);
  const draft = useMcpSettings((s) => s.draft);
  const editing = useMcpSettings((s) => s.editing);
  return (
    <List id="mcp-settings">
      <ListItem title={texts.Title} subTitle={editing ? texts.Editing(editing) : texts.SubTitle} vertical>
        <div className={styles.mcpRow}>
          <textarea
            aria-label={texts.Import}
            placeholder={texts.ImportHint}
            rows={4}
            spellCheck={false}
            value={draft}
            onChange={(e) => editDraft(e.target.value)}
          />
          <IconButton
            icon={<ConfirmIcon />}
            text={editing ? texts.Save : texts.Import}
            bordered
            disabled={!draft.trim()}
            onClick={() => void importDraft(confirmLaunch)}
          />
        </div>
      </ListItem>
      {servers.length === 0 && <ListItem title={texts.Empty} />}
      {servers.map((server) => (
        <ServerItem key={server.name} server={server} />
      ))}
      {servers.length > 0 && <CallLog servers={servers} />}
    </List>
  );
}
