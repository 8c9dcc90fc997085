import { isInApp } from './bridge';
import { ensureMk, serverUrl } from './connection';
import { decodeBodyText, encodeBody } from './envelope';
import { FIXED_REQUEST_ID } from './salted-hash';

// Every request stands alone: no time-out, the status code is never read and only a failed connection
// rejects. Query values are appended as they are (they are hex digests, digits and kind codes).

async function request(pathAndQuery: string, method: 'GET' | 'POST', body?: BodyInit): Promise<Uint8Array> {
  const response = await fetch(serverUrl(pathAndQuery), { method, body });
  return new Uint8Array(await response.arrayBuffer());
}

/** Like `request`, but a reply whose status is not 200 counts as empty. */
async function requestAccepted(pathAndQuery: string, method: 'GET' | 'POST', body?: BodyInit): Promise<Uint8Array<ArrayBuffer>> {
  const response = await fetch(serverUrl(pathAndQuery), { method, body });
  const bytes = new Uint8Array(await response.arrayBuffer());
  return response.status === 200 ? bytes : new Uint8Array(0);
}

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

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

/** `chatmsg`: starts the server's work on one input. Resolves with the decoded reply; "ok" means accepted. */
export async function sendChatMessage(input: string, chat: ChatRequest): Promise<string> {
  const mk = await ensureMk();
  const query =
    `?id=0&dt=0&hc=${chat.historyMessageCount}&x=${chat.getinfo === true ? 'true' : 'false'}` +
    `&st=${chat.ctype}&mk=${mk}&mid=${chat.mid}`;
  return decodeBodyText(await request('/v0/chat/chatmsg' + query, 'POST', encodeBody(input)));
}

/**
 * `chatmsg2`: the whole reply text so far for `mid`. "" means nothing new (an empty body). `len` is the UTF-8
 * size of the last non-empty reply already received; hidden turns send none.
 */
export async function pollChatReply(mid: string, len?: number): Promise<string> {
  const mk = await ensureMk();
  const query = len === undefined ? `?mid=${mid}&mk=${mk}` : `?mid=${mid}&len=${len}&mk=${mk}`;
  return decodeBodyText(await request('/v0/chat/chatmsg2' + query, 'POST'));
}

/** `cl`: asks the server to stop working on `mid`; resolves with the plain reply text. */
export async function cancelReply(mid: string): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/cl?mid=${mid}&mk=${mk}`, 'GET'));
}

/** `off`: asks the server to shut down; "ok" means it will. */
export async function shutdownServer(): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/off?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
}

/** `rlis`: the daily notice, decoded; "" when there is none. */
export async function fetchDailyNotice(): Promise<string> {
  const mk = await ensureMk();
  return decodeBodyText(await request(`/v0/chat/rlis?mk=${mk}`, 'GET'));
}

export interface CheckReply {
  info: number;
  version: string;
  /** Where the newer version can be had, when the server knows it. */
  url?: string;
}

/** `check`: the newest available version (only `info` 1 counts). */
export async function checkUpdate(): Promise<CheckReply> {
  const mk = await ensureMk();
  return json<CheckReply>(text(await request(`/v0/chat/check?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
}

export interface LearnInfoReply {
  info: number;
  ver: string;
  /** Size of the learned data in KB; 0 = none. */
  lc: number;
}

/** `learnc`: version and size of the server's learned data. */
export async function fetchLearnInfo(): Promise<LearnInfoReply> {
  const mk = await ensureMk();
  return json<LearnInfoReply>(text(await request(`/v0/chat/learnc?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
}

export interface ModelInfo {
  baseurl: string;
  apikey: string;
  textmodel: string;
  imginfomodel: string;
  textthink: string;
  imginfothink: string;
  voicemodel: string;
  imagemodel: string;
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

/** The model form sent to `apis`: the chosen voice goes as `voicetype`. */
export interface ModelForm {
  baseurl: string;
  apikey: string;
  textmodel: string;
  imginfomodel: string;
  textthink: string;
  imginfothink: string;
  voicemodel: string;
  voicetype: string;
  imagemodel: string;
}

/** `apis` GET: providers, model settings and voices. */
export async function fetchApis(): Promise<ApisReply> {
  const mk = await ensureMk();
  return json<ApisReply>(decodeBodyText(await request(`/v0/chat/apis?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'GET')));
}

/**
 * `apis` POST: switches the provider ({name}) or saves the whole model form. The form always carries the API
 * key, so a change of the base address comes with it, as the server requires.
 */
export async function postApis(payload: { name: string } | ModelForm): Promise<ApisReply> {
  const mk = await ensureMk();
  const body = encodeBody(JSON.stringify(payload));
  const reply = decodeBodyText(await request(`/v0/chat/apis?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', body));
  // A refused save (a new address without its key, say) may answer with a plain text: that text is the error.
  try {
    return json<ApisReply>(reply);
  } catch {
    return { apis: [], modelinfo: {} as ModelInfo, voicetypes: [], err: reply };
  }
}

/**
 * `learnfile`: the backup file of the learned data; empty bytes mean failure. A refusal (any status but 200)
 * carries an error text, not a backup, so it counts as empty and is never saved.
 */
export async function exportLearnFile(): Promise<Uint8Array<ArrayBuffer>> {
  const mk = await ensureMk();
  return requestAccepted(`/v0/chat/learnfile?mk=${mk}`, 'POST', FIXED_REQUEST_ID);
}

/** `setlearnfile`: imports a backup file; "ok" means done. */
export async function importLearnFile(file: Uint8Array<ArrayBuffer>): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/setlearnfile?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST', file));
}

/** `dellearnfile`: clears the 指令 ("1") or 记录 ("2") data; "ok" means done. */
export async function clearLearnData(kind: '1' | '2'): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/dellearnfile?mk=${mk}&t=${kind}`, 'POST', FIXED_REQUEST_ID));
}

/**
 * `clearhistory`: forgets the earlier turns of one chat kind that the server sends to the model as
 * context, so that an emptied conversation starts afresh; "ok" means done.
 */
export async function clearKindHistory(ctype: string): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/clearhistory?id=${FIXED_REQUEST_ID}&mk=${mk}&st=${ctype}`, 'POST'));
}

/** `boot`: makes the server start with the system; "ok" means done. */
export async function enableAutoboot(): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/boot?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
}

/** `noboot`: stops starting with the system; "ok" means done. */
export async function disableAutoboot(): Promise<string> {
  const mk = await ensureMk();
  return text(await request(`/v0/chat/noboot?id=${FIXED_REQUEST_ID}&mk=${mk}`, 'POST'));
}

/**
 * Where the server serves files from the user's disk, up to the path that follows; an <img> or <audio>
 * source needs it at once, so it takes the cached request key. null while the key is not known yet (a
 * source without it would be refused).
 */
export function fileEndpoint(mk: string): string | null {
  return mk || !isInApp() ? serverUrl(`/v0/files/getfile?mk=${mk}&path=`) : null;
}

/** The address with the request key added when it points at the server; others stay as they are. */
async function withKeyForServer(address: string): Promise<string> {
  if (new URL(address).origin !== new URL(serverUrl('/')).origin) return address;
  // Appended as text: the rest of the address is sent exactly as the server wrote it.
  const hash = address.indexOf('#');
  const [head, fragment] = hash < 0 ? [address, ''] : [address.slice(0, hash), address.slice(hash)];
  return `${head}${head.includes('?') ? '&' : '?'}mk=${await ensureMk()}${fragment}`;
}

/**
 * GET of an address carried by a "tovak@" action link; resolves with the plain reply text. Only http(s)
 * addresses are fetched; the server's own ones carry the request key.
 */
export async function fetchActionLink(address: string): Promise<string> {
  const { protocol } = new URL(address);
  if (protocol !== 'http:' && protocol !== 'https:') throw new Error('unsupported address: ' + address);
  const response = await fetch(await withKeyForServer(address), { method: 'GET' });
  return text(new Uint8Array(await response.arrayBuffer()));
}
