// @vitest-environment node
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createServerApi, type ServerApi } from './api';
import { decodeBodyText, encodeBody } from './envelope';
import { FIXED_REQUEST_ID } from './salted-hash';

interface Seen {
  method: string;
  url: string;
  body: Buffer;
  contentType: string | undefined;
}

/** A plain HTTP server that records each request and answers with the queued reply. */
let server: Server;
let base: string;
let api: ServerApi;
let seen: Seen[] = [];
let reply: { status: number; body: Uint8Array | string } = { status: 200, body: '' };

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    seen.push({
      method: req.method!,
      url: req.url!,
      body: await readBody(req),
      contentType: req.headers['content-type'],
    });
    res.writeHead(reply.status, { 'Access-Control-Allow-Origin': '*' });
    res.end(reply.body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  seen = [];
  reply = { status: 200, body: '' };
  api = createServerApi({ baseUrl: base, key: 'k3y' });
});

const id = FIXED_REQUEST_ID;
const mid = 'a'.repeat(64);
const text = (b: Buffer) => b.toString('utf8');
const enveloped = (value: string) => encodeBody(value);
const modelInfo = {
  baseurl: 'u',
  apikey: 'k',
  textmodel: 't',
  imginfomodel: 'i',
  textthink: '0',
  imginfothink: '1',
  voicemodel: 'v',
  imagemodel: 'm',
  totaltoken: '12',
};
const apisReply = { apis: ['deepseek', 'qwen'], modelinfo: modelInfo, voicetypes: ['a'] };

interface Case {
  name: string;
  call: () => Promise<unknown>;
  method: 'GET' | 'POST';
  url: string;
  /** What the server must receive, read as the request's body. */
  body: (body: Buffer) => unknown;
  sentBody: unknown;
  replyBody: Uint8Array | string;
  result: unknown;
}

const cases: Case[] = [
  {
    name: 'chatmsg',
    call: () => api.sendChatMessage('打开 “记事本”\n', { historyMessageCount: 4, getinfo: true, ctype: '1', mid }),
    method: 'POST',
    url: `/v0/chat/chatmsg?id=0&dt=0&hc=4&x=true&st=1&mk=k3y&mid=${mid}`,
    body: (b) => b.length > 64 && decodeBodyText(b),
    sentBody: '打开 “记事本”\n',
    replyBody: enveloped('ok'),
    result: 'ok',
  },
  {
    name: 'chatmsg without getinfo sends x=false',
    call: () => api.sendChatMessage('hi', { historyMessageCount: 6, getinfo: undefined, ctype: '4', mid }),
    method: 'POST',
    url: `/v0/chat/chatmsg?id=0&dt=0&hc=6&x=false&st=4&mk=k3y&mid=${mid}`,
    body: decodeBodyText,
    sentBody: 'hi',
    replyBody: 'ok',
    result: 'ok',
  },
  {
    name: 'chatmsg2 with len',
    call: () => api.pollChatReply(mid, 17),
    method: 'POST',
    url: `/v0/chat/chatmsg2?mid=${mid}&len=17&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: enveloped('答复 so far'),
    result: '答复 so far',
  },
  {
    name: 'chatmsg2 of a hidden turn',
    call: () => api.pollChatReply(mid),
    method: 'POST',
    url: `/v0/chat/chatmsg2?mid=${mid}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: '',
    result: '',
  },
  {
    name: 'cl',
    call: () => api.cancelReply(mid),
    method: 'GET',
    url: `/v0/chat/cl?mid=${mid}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: '已停止',
    result: '已停止',
  },
  {
    name: 'off',
    call: () => api.shutdownServer(),
    method: 'POST',
    url: `/v0/chat/off?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: 'ok',
    result: 'ok',
  },
  {
    name: 'rlis',
    call: () => api.fetchDailyNotice(),
    method: 'GET',
    url: '/v0/chat/rlis?mk=k3y',
    body: (b) => b.length,
    sentBody: 0,
    replyBody: enveloped('**notify++**notify++标题**notify++**notify++正文'),
    result: '**notify++**notify++标题**notify++**notify++正文',
  },
  {
    name: 'check',
    call: () => api.checkUpdate(),
    method: 'GET',
    url: `/v0/chat/check?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: '{"info":1,"version":"v1.1.0"}',
    result: { info: 1, version: 'v1.1.0' },
  },
  {
    name: 'learnc',
    call: () => api.fetchLearnInfo(),
    method: 'GET',
    url: `/v0/chat/learnc?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: '{"info":1,"ver":"v1.0.3","lc":3}',
    result: { info: 1, ver: 'v1.0.3', lc: 3 },
  },
  {
    name: 'apis GET',
    call: () => api.fetchApis(),
    method: 'GET',
    url: `/v0/chat/apis?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: enveloped(JSON.stringify(apisReply)),
    result: apisReply,
  },
  {
    name: 'apis POST',
    call: () => api.postApis({ name: 'qwen' }),
    method: 'POST',
    url: `/v0/chat/apis?id=${id}&mk=k3y`,
    body: (b) => JSON.parse(decodeBodyText(b)),
    sentBody: { name: 'qwen' },
    replyBody: enveloped(JSON.stringify({ ...apisReply, apis: [], err: '密钥错误' })),
    result: { ...apisReply, apis: [], err: '密钥错误' },
  },
  {
    name: 'learnfile',
    call: () => api.exportLearnFile(),
    method: 'POST',
    url: '/v0/chat/learnfile?mk=k3y',
    body: text,
    sentBody: id,
    replyBody: new Uint8Array([0, 255, 1, 128]),
    result: new Uint8Array([0, 255, 1, 128]),
  },
  {
    name: 'setlearnfile',
    call: () => api.importLearnFile(new Uint8Array([9, 0, 200])),
    method: 'POST',
    url: `/v0/chat/setlearnfile?id=${id}&mk=k3y`,
    body: (b) => [...b],
    sentBody: [9, 0, 200],
    replyBody: 'ok',
    result: 'ok',
  },
  {
    name: 'dellearnfile',
    call: () => api.clearLearnData('2'),
    method: 'POST',
    url: '/v0/chat/dellearnfile?mk=k3y&t=2',
    body: text,
    sentBody: id,
    replyBody: 'ok',
    result: 'ok',
  },
  {
    name: 'boot',
    call: () => api.enableAutoboot(),
    method: 'POST',
    url: `/v0/chat/boot?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: 'ok',
    result: 'ok',
  },
  {
    name: 'noboot',
    call: () => api.disableAutoboot(),
    method: 'POST',
    url: `/v0/chat/noboot?id=${id}&mk=k3y`,
    body: (b) => b.length,
    sentBody: 0,
    replyBody: 'no',
    result: 'no',
  },
  {
    name: 'tovak@ action link',
    call: () => api.fetchActionLink(`${base}/v0/tool/run?a=1&b=二`),
    method: 'GET',
    url: '/v0/tool/run?a=1&b=%E4%BA%8C&mk=k3y',
    body: (b) => b.length,
    sentBody: 0,
    replyBody: '已执行',
    result: '已执行',
  },
];

describe('server endpoints', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s: method, address, body and reply', async (_, c) => {
    reply = { status: 200, body: c.replyBody };
    const result = await c.call();
    expect(seen).toHaveLength(1);
    expect(seen[0].method).toBe(c.method);
    expect(seen[0].url).toBe(c.url);
    expect(c.body(seen[0].body)).toEqual(c.sentBody);
    expect(result).toEqual(c.result);
  });

  it('sends no content type that would need a preflight', async () => {
    reply = { status: 200, body: 'ok' };
    await api.sendChatMessage('x', { historyMessageCount: 6, getinfo: true, ctype: '4', mid });
    await api.clearLearnData('1');
    for (const request of seen) expect(request.contentType ?? 'text/plain').toMatch(/^text\/plain|^$/);
  });

  it('reads the body whatever the status code', async () => {
    reply = { status: 500, body: 'ok' };
    expect(await api.shutdownServer()).toBe('ok');
    reply = { status: 404, body: enveloped('still read') };
    expect(await api.pollChatReply(mid, 0)).toBe('still read');
  });

  it.each([403, 500])('never hands out an export refused with %i as a backup', async (status) => {
    reply = { status, body: '请求被拒绝' };
    expect(await api.exportLearnFile()).toHaveLength(0);
  });

  it('hands on a refused model save\'s plain text as its error', async () => {
    reply = { status: 403, body: '修改服务地址需同时提供 API Key' };
    const saved = await api.postApis({ ...modelInfo, baseurl: 'https://new.example', voicetype: '' });
    expect(saved.apis).toEqual([]);
    expect(saved.err).toBe('修改服务地址需同时提供 API Key');
    expect(JSON.parse(decodeBodyText(seen[0].body)).apikey).toBe('k');
  });

  it('rejects a JSON reply that cannot be read', async () => {
    reply = { status: 200, body: 'not json' };
    await expect(api.fetchLearnInfo()).rejects.toThrow();
  });

  it('puts the given request key into file sources', () => {
    expect(api.fileEndpoint('k3y')).toBe(`${base}/v0/files/getfile?mk=k3y&path=`);
    expect(api.fileEndpoint('')).toBe(`${base}/v0/files/getfile?mk=&path=`);
  });

  it('waits for a key that arrives later, and asks the key and address again at every call', async () => {
    reply = { status: 200, body: 'ok' };
    let giveKey!: (mk: string) => void;
    let key: Promise<string> = new Promise((resolve) => (giveKey = resolve));
    let address = base;
    api = createServerApi({ baseUrl: () => address, key: () => key });
    // The key is only known once given, so a request that carries it waited for it.
    const first = api.shutdownServer();
    giveKey('late');
    expect(await first).toBe('ok');
    key = Promise.resolve('next');
    await api.cancelReply(mid);
    expect(seen.map((r) => r.url)).toEqual([`/v0/chat/off?id=${id}&mk=late`, `/v0/chat/cl?mid=${mid}&mk=next`]);
    // An action link to the server is told apart by the address of the moment.
    address = 'http://127.0.0.1:1';
    await api.fetchActionLink(`${base}/v0/tool/run`);
    expect(seen[2].url).toBe('/v0/tool/run');
  });

  it('adds the request key only to action links that go to the server', async () => {
    reply = { status: 200, body: 'ok' };
    await api.fetchActionLink(`${base}/v0/tool/run#top`);
    expect(seen[0].url).toBe('/v0/tool/run?mk=k3y');
    const elsewhere = new URL(base);
    elsewhere.port = String(Number(elsewhere.port) === 65535 ? 1 : Number(elsewhere.port) + 1);
    await api.fetchActionLink(`${elsewhere.origin}/x`).catch(() => {});
    expect(seen).toHaveLength(1);
  });

  it('refuses action-link addresses that are not http(s)', async () => {
    await expect(api.fetchActionLink('file:///etc/passwd')).rejects.toThrow();
    expect(seen).toHaveLength(0);
  });

  it('fails every request when nothing listens', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((resolve) => closed.close(resolve));
    api = createServerApi({ baseUrl: `http://127.0.0.1:${port}`, key: 'k3y' });
    for (const c of cases.filter((c) => !c.name.startsWith('tovak@'))) {
      await expect(c.call(), c.name).rejects.toThrow();
    }
  });
});
