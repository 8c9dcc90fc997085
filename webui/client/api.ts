import { decodeBodyText, encodeBody } from './envelope';
import { FIXED_REQUEST_ID } from './salted-hash';

// Every request stands alone: no time-out, the status code is never read and only a failed connection
// rejects. Query values are appended as they are (they are hex digests, digits and kind codes).

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
/** Reply identifiers per `forget` request: 100 of 64 characters keep its head far below 16 KB. */
const FORGET_BATCH = 100;

/** Parses JSON; an unreadable reply rejects like a failed request. */
function json<T>(source: string): T {
  return JSON.parse(source) as T;
}

export interface ChatRequest {
  /** `mask.modelConfig.historyMessageCount` of the session. */
  historyMessageCount: number;
  /** `mask.modelConfig.getinfo`; absent counts as false. */
  getinfo: boolean | undefined;
  ctype: string;
  /** saltedHash of the assistant message id. */
  mid: string;
}

export interface CheckReply {
  info: number;
  version: string;
  /** Where the newer version can be had, when the server knows it. */
  url?: string;
}

export interface LearnInfoReply {
  info: number;
  ver: string;
  /** Size of the learned data in KB; 0 = none. */
  lc: number;
}

/** A provider's model settings, as the server reports them and the settings page sends them back. */
export interface ModelSettings {
  baseurl: string;
  apikey: string;
  textmodel: string;
  imginfomodel: string;
  textthink: string;
  imginfothink: string;
  voicemodel: string;
  imagemodel: string;
}

/** The current provider's settings with the tokens used so far. */
export interface ModelInfo extends ModelSettings {
  totaltoken: string;
}

export interface ApisReply {
  /** Provider names, the current one first; empty on failure. */
  apis: string[];
  modelinfo: ModelInfo;
  /** Voice names, the current one first. */
  voicetypes: string[];
  err?: string;
  /** Model names the provider lists, when known; offered as suggestions. */
  models?: string[];
  /** After a save of a new address or key: what failed when the server tried the provider. */
  warn?: string;
}

/** What a save of the settings page posts: the settings and the chosen voice. */
export interface ModelForm extends ModelSettings {
  voicetype: string;
}

export type MailTls = 'none' | 'starttls' | 'tls';

/** The mail account as the settings page edits it; the server shows a stored password as a mask. */
export interface MailForm {
  address: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  tls: MailTls;
  user: string;
  password: string;
}

/** The saved form, or `err` saying why it was not saved. */
export type MailAccountReply = Partial<MailForm> & { err?: string };

export interface MailServerCheck {
  ok: boolean;
  text: string;
}

/** A tool of an MCP server with the user's approval choice ("default", "always" 总是允许, "ask" 每次询问). */
export interface McpToolView {
  name: string;
  title: string;
  description: string;
  read_only: boolean;
  destructive: boolean;
  choice: 'default' | 'always' | 'ask';
}

/** An MCP server as the settings page shows it; `entry` is its `mcpServers` JSON with secrets masked. */
export interface McpServerView {
  name: string;
  transport: string;
  entry: string;
  /** What it starts, line by line, as a confirmation shows it. */
  launch: string[];
  enabled: boolean;
  confirmed: boolean;
  start_with_server: boolean;
  timeout_ms: number;
  roots: string[];
  sampling: boolean;
  status: 'stopped' | 'starting' | 'ready' | 'failed';
  last_error: string;
  tool_count: number;
  tools: McpToolView[];
}

/**
 * An MCP route's answer: the servers after the change; or, for a request without `confirm`, what would start
 * (`preview`) and the text to post back as `confirm`; or `err`.
 */
export interface McpReply {
  servers?: McpServerView[];
  preview?: { name: string; launch: string[] }[];
  shown?: string;
  err?: string;
}

/** One logged MCP tool call: `at` in ms since the epoch; `arguments` as JSON with secret-looking values masked. */
export interface McpCallView {
  at: number;
  server: string;
  tool: string;
  outcome: string;
  arguments: string;
}

export interface McpCallsReply {
  calls?: McpCallView[];
  err?: string;
}

export interface McpTestReply {
  ok?: boolean;
  text?: string;
  log?: string;
  err?: string;
}

/** How each server answered a login, or `err` when the form itself was refused. */
export interface MailTestReply {
  imap?: MailServerCheck;
  smtp?: MailServerCheck;
  err?: string;
}

/** A folder of the knowledge base, as the settings page shows it. */
export interface KnowledgeFolder {
  id: number;
  path: string;
  /** "queued", "indexing" or "ready". */
  state: string;
  filesTotal: number;
  filesDone: number;
  /** Files whose text is in the index, and their size on disk. */
  files: number;
  indexedBytes: number;
  /** Files left out, each with the reason. */
  skipped: number;
  skippedFiles: { path: string; note: string }[];
  lastError: string;
}

/** The embedding model picked for the knowledge base (empty: none), and how far its vectors are. */
export interface KnowledgeEmbedding {
  model: string;
  vectors: number;
  chunks: number;
  /** Why the provider gave no vectors the last time it was asked; empty when it did. */
  error: string;
}

/** The folders after a change, or `err` saying why the change was refused. */
export interface KnowledgeReply {
  folders?: KnowledgeFolder[];
  embedding?: KnowledgeEmbedding;
  err?: string;
}

/** Where the server is and which request key its calls carry. */
export interface ServerApiOptions {
  /** The server's origin, e.g. "http://127.0.0.1:29210"; a function is asked again at every call. */
  baseUrl: string | (() => string);
  /**
   * The request key `mk`, or what gives it: the Host hands the key over asynchronously, so a provider is
   * awaited before every call that needs it.
   */
  key: string | (() => string | Promise<string>);
}

/** Every endpoint of the local agent server the page calls. */
export interface ServerApi {
  /** `chatmsg`: starts the server's work on one input. Resolves with the decoded reply; "ok" means accepted. */
  sendChatMessage(input: string, chat: ChatRequest): Promise<string>;
  /**
   * `chatmsg2`: the whole reply text so far for `mid`. "" means nothing new (an empty body). `len` is the UTF-8
   * size of the last non-empty reply already received; hidden turns send none.
   */
  pollChatReply(mid: string, len?: number): Promise<string>;
  /** `cl`: asks the server to stop working on `mid`; resolves with the plain reply text. */
  cancelReply(mid: string): Promise<string>;
  /** `off`: asks the server to shut down; "ok" means it will. */
  shutdownServer(): Promise<string>;
  /** `rlis`: the daily notice, decoded; "" when there is none. */
  fetchDailyNotice(): Promise<string>;
  /** `check`: the newest available version (only `info` 1 counts). */
  checkUpdate(): Promise<CheckReply>;
  /** `learnc`: version and size of the server's learned data. */
  fetchLearnInfo(): Promise<LearnInfoReply>;
  /** `apis` GET: providers, model settings and voices. */
  fetchApis(): Promise<ApisReply>;
  /**
   * `apis` POST: switches the provider ({name}) or saves the whole model form. The form always carries the API
   * key, so a change of the base address comes with it, as the server requires.
   */
  postApis(payload: { name: string } | ModelForm): Promise<ApisReply>;
  /** `mail/account` GET: the mail account form, the password masked. */
  fetchMailAccount(): Promise<MailAccountReply>;
  /** `mail/account` POST: saves the form; posting the mask back keeps the stored password. */
  postMailAccount(form: MailForm): Promise<MailAccountReply>;
  /** `mail/test`: logs in to the form's IMAP and SMTP servers and says how each answered. */
  testMailAccount(form: MailForm): Promise<MailTestReply>;
  /** `knowledge/folders` GET: the knowledge base's folders with their counts and progress. */
  fetchKnowledgeFolders(): Promise<KnowledgeReply>;
  /** `knowledge/folders` POST: adds a folder (read only, never changed). */
  addKnowledgeFolder(path: string): Promise<KnowledgeReply>;
  /** `knowledge/remove`: takes a folder and its passages out of the knowledge base. */
  removeKnowledgeFolder(id: number): Promise<KnowledgeReply>;
  /** `knowledge/reindex`: reads every file of the folder again. */
  reindexKnowledgeFolder(id: number): Promise<KnowledgeReply>;
  /** `knowledge/embedding`: picks the embedding model (empty for none); the passages are embedded again. */
  setKnowledgeEmbedding(model: string): Promise<KnowledgeReply>;
  /**
   * `mcp/<route>` POST (`import`, `confirm`, `settings`, `remove`, `tool`): the servers after the change, or what
   * a confirmation must show first; `mcp/servers` when `route` is "servers" (GET).
   */
  mcp(route: 'servers' | 'import' | 'confirm' | 'settings' | 'remove' | 'tool', body?: object): Promise<McpReply>;
  /** `mcp/test` (start, list its tools, stop) or `mcp/log` (the server's bounded log). */
  mcpCheck(route: 'test' | 'log', name: string): Promise<McpTestReply>;
  /** `mcp/calls` GET: the newest logged tool calls, of one server or (no `server`) of all. */
  mcpCalls(server?: string): Promise<McpCallsReply>;
  /**
   * `learnfile`: the backup file of the learned data; empty bytes mean failure. A refusal (any status but 200)
   * carries an error text, not a backup, so it counts as empty and is never saved.
   */
  exportLearnFile(): Promise<Uint8Array<ArrayBuffer>>;
  /** `setlearnfile`: imports a backup file; "ok" means done. */
  importLearnFile(file: Uint8Array<ArrayBuffer>): Promise<string>;
  /** `dellearnfile`: clears the 指令 ("1") or 记录 ("2") data; "ok" means done. */
  clearLearnData(kind: '1' | '2'): Promise<string>;
  /**
   * `clearhistory`: forgets the earlier turns of one chat kind that the server sends to the model as
   * context, so that an emptied conversation starts afresh; "ok" means done.
   */
  clearKindHistory(ctype: string): Promise<string>;
  /** `restorehistory`: takes the kind's latest clearing back; "ok" when its earlier turns are context again. */
  restoreKindHistory(ctype: string): Promise<string>;
  /** `forget`: the exchanges of these replies (by `mid`) are no longer sent to the model; "ok" means done. */
  forgetExchanges(ctype: string, mids: string[]): Promise<string>;
  /** `boot`: makes the server start with the system; "ok" means done. */
  enableAutoboot(): Promise<string>;
  /** `noboot`: stops starting with the system; "ok" means done. */
  disableAutoboot(): Promise<string>;
  /**
   * Where the server serves files from the user's disk, up to the path that follows. An <img> or <audio>
   * source needs it at once, so the caller passes the key it has cached.
   */
  fileEndpoint(mk: string): string;
  /**
   * GET of an address carried by a "tovak@" action link; resolves with the plain reply text. Only http(s)
   * addresses are fetched; the server's own ones carry the request key.
   */
  fetchActionLink(address: string): Promise<string>;
}

/** A client of the server at `baseUrl` whose calls carry the request key `key`. */
export function createServerApi({ baseUrl, key }: ServerApiOptions): ServerApi {
  const base = typeof baseUrl === 'string' ? () => baseUrl : baseUrl;
  const url = (pathAndQuery: string) => base() + pathAndQuery;
  const mkOf = async (): Promise<string> => (typeof key === 'string' ? key : key());

  async function request(pathAndQuery: string, method: 'GET' | 'POST', body?: BodyInit): Promise<Uint8Array> {
    const response = await fetch(url(pathAndQuery), { method, body });
    return new Uint8Array(await response.arrayBuffer());
  }

  /** Like `request`, but a reply whose status is not 200 counts as empty. */
  async function requestAccepted(
    pathAndQuery: string,
    method: 'GET' | 'POST',
    body?: BodyInit,
  ): Promise<Uint8Array<ArrayBuffer>> {
    const response = await fetch(url(pathAndQuery), { method, body });
    const bytes = new Uint8Array(await response.arrayBuffer());
    return response.status === 200 ? bytes : new Uint8Array(0);
  }

  /** The address with the request key added when it points at the server; others stay as they are. */
  async function withKeyForServer(address: string): Promise<string> {
    if (new URL(address).origin !== new URL(url('/')).origin) return address;
    // Appended as text: the rest of the address is sent exactly as the server wrote it.
    const hash = address.indexOf('#');
    const [head, fragment] = hash < 0 ? [address, ''] : [address.slice(0, hash), address.slice(hash)];
    return `${head}${head.includes('?') ? '&' : '?'}mk=${await mkOf()}${fragment}`;
  }

  return {
    async sendChatMessage(input, chat) {
      const mk = await mkOf();
      const query =
        `?id=0&dt=0&hc=${chat.historyMessageCount}&x=${chat.getinfo === true ? 'true' : 'false'}` +
        `&st=${chat.ctype}&mk=${mk}&mid=${chat.mid}`;
      return decodeBodyText(await request('/v0/chat/chatmsg' + query, 'POST', encodeBody(input)));
    },

    async pollChatReply(mid, len) {
      const mk = await mkOf();
      const query = len === undefined ? `?mid=${mid}&mk=${mk}` : `?mid=${mid}&len=${len}&mk=${mk}`;
      return decodeBodyText(await request('/v0/chat/chatmsg2' + query, 'POST'));
    },

    async cancelReply(mid) {
      const mk = await mkOf();
      return text(await request(`/v0/chat/cl?mid=${mid}&mk=${mk}`, 'GET'));
    },

    async shutdownServer() {
      const mk = await mkOf();
      return text(await request(`/v0/chat/off?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
    },

    async fetchDailyNotice() {
      const mk = await mkOf();
      return decodeBodyText(await request(`/v0/chat/rlis?mk=${mk}`, 'GET'));
    },

    async checkUpdate() {
      const mk = await mkOf();
      return json<CheckReply>(text(await request(`/v0/chat/check?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
    },

    async fetchLearnInfo() {
      const mk = await mkOf();
      return json<LearnInfoReply>(text(await request(`/v0/chat/learnc?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
    },

    async fetchApis() {
      const mk = await mkOf();
      return json<ApisReply>(decodeBodyText(await request(`/v0/chat/apis?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
    },

    async postApis(payload) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify(payload));
      const reply = decodeBodyText(await request(`/v0/chat/apis?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body));
      // A refused save (a new address without its key, say) may answer with a plain text: that text is the error.
      try {
        return json<ApisReply>(reply);
      } catch {
        return { apis: [], modelinfo: {} as ModelInfo, voicetypes: [], err: reply };
      }
    },

    async fetchMailAccount() {
      const mk = await mkOf();
      return json<MailAccountReply>(decodeBodyText(await request(`/v0/mail/account?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
    },

    async postMailAccount(form) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify(form));
      return json<MailAccountReply>(decodeBodyText(await request(`/v0/mail/account?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async testMailAccount(form) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify(form));
      return json<MailTestReply>(decodeBodyText(await request(`/v0/mail/test?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async mcp(route, body) {
      const mk = await mkOf();
      const url = `/v0/mcp/${route}?id=${FIXED_REQUEST_ID}&mk=${mk}`;
      const reply = body === undefined ? await request(url, 'GET') : await request(url, 'POST', encodeBody(JSON.stringify(body)));
      return json<McpReply>(decodeBodyText(reply));
    },

    async mcpCheck(route, name) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify({ name }));
      return json<McpTestReply>(decodeBodyText(await request(`/v0/mcp/${route}?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async fetchKnowledgeFolders() {
      const mk = await mkOf();
      return json<KnowledgeReply>(decodeBodyText(await request(`/v0/knowledge/folders?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
    },

    async addKnowledgeFolder(path) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify({ path }));
      return json<KnowledgeReply>(decodeBodyText(await request(`/v0/knowledge/folders?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async removeKnowledgeFolder(id) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify({ id }));
      return json<KnowledgeReply>(decodeBodyText(await request(`/v0/knowledge/remove?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async reindexKnowledgeFolder(id) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify({ id }));
      return json<KnowledgeReply>(decodeBodyText(await request(`/v0/knowledge/reindex?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async setKnowledgeEmbedding(model) {
      const mk = await mkOf();
      const body = encodeBody(JSON.stringify({ model }));
      return json<KnowledgeReply>(decodeBodyText(await request(`/v0/knowledge/embedding?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body)));
    },

    async mcpCalls(server) {
      const mk = await mkOf();
      const only = server ? `&server=${encodeURIComponent(server)}` : '';
      return json<McpCallsReply>(decodeBodyText(await request(`/v0/mcp/calls?id=${FIXED_REQUEST_ID}&mk=${mk}${only}`, 'GET')));
    },

    async exportLearnFile() {
      const mk = await mkOf();
      return requestAccepted(`/v0/chat/learnfile?mk=${mk}`, 'POST', FIXED_REQUEST_ID);
    },

    async importLearnFile(file) {
      const mk = await mkOf();
      return text(await request(`/v0/chat/setlearnfile?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', file));
    },

    async clearLearnData(kind) {
      const mk = await mkOf();
      return text(await request(`/v0/chat/dellearnfile?mk=${mk}&t=${kind}`, 'POST', FIXED_REQUEST_ID));
    },

    async clearKindHistory(ctype) {
      const mk = await mkOf();
      return text(await request(`/v0/chat/clearhistory?id=${FIXED_REQUEST_ID}&mk=${mk}&st=${ctype}`, 'POST'));
    },

    async restoreKindHistory(ctype) {
      const mk = await mkOf();
      return text(await request(`/v0/chat/restorehistory?id=${FIXED_REQUEST_ID}&mk=${mk}&st=${ctype}`, 'POST'));
    },

    async forgetExchanges(ctype, mids) {
      const mk = await mkOf();
      // In batches that keep each request head well under the server's limit.
      for (let i = 0; i < mids.length; i += FORGET_BATCH) {
        const batch = mids.slice(i, i + FORGET_BATCH).join(',');
        const answer = text(await request(`/v0/chat/forget?id=${FIXED_REQUEST_ID}&mk=${mk}&st=${ctype}&mids=${batch}`, 'POST'));
        if (answer !== 'ok') return answer;
      }
      return 'ok';
    },

    async enableAutoboot() {
      const mk = await mkOf();
      return text(await request(`/v0/chat/boot?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
    },

    async disableAutoboot() {
      const mk = await mkOf();
      return text(await request(`/v0/chat/noboot?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
    },

    fileEndpoint(mk) {
      return url(`/v0/files/getfile?mk=${mk}&path=`);
    },

    async fetchActionLink(address) {
      const { protocol } = new URL(address);
      if (protocol !== 'http:' && protocol !== 'https:') throw new Error('unsupported address: ' + address);
      const response = await fetch(await withKeyForServer(address), { method: 'GET' });
      return text(new Uint8Array(await response.arrayBuffer()));
    },
  };
}
