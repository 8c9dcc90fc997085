import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import type { AddressInfo } from 'node:net';

/** One request as the fake agent server saw it. */
export interface SeenRequest {
  method: string;
  path: string;
  /** Query string exactly as sent, without the leading "?". */
  rawQuery: string;
  query: URLSearchParams;
  body: Buffer;
}

/** What a route answers: a body (string or bytes) and optionally a status. */
export interface FakeReply {
  status?: number;
  body?: string | Buffer;
  contentType?: string;
}

export type FakeRoute = (req: SeenRequest) => FakeReply | Promise<FakeReply>;

const REQUEST_SALT = fs.readFileSync(path.resolve(__dirname, '../../../protocol/request-salt.txt'), 'utf8');

/** The page's salted hash: reply identifiers (`mid`) are the salted hash of a message id. */
export function saltedHash(text: string): string {
  return createHash('sha256').update(text + REQUEST_SALT, 'utf8').digest('hex');
}

export const FIXED_REQUEST_ID = saltedHash('0') + '0';

/** Encodes a text in the XOR-64 envelope, as the agent server does. */
export function envelope(text: string, key: Buffer = randomBytes(64)): Buffer {
  const payload = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(64 + payload.length);
  key.copy(out, 0, 0, 64);
  for (let i = 0; i < payload.length; i++) out[64 + i] = payload[i] ^ key[i % 64];
  return out;
}

/** Reverses the envelope; bodies of 64 bytes or fewer are plain text. */
export function unenvelope(body: Buffer): string {
  if (body.length <= 64) return body.toString('utf8');
  const out = Buffer.alloc(body.length - 64);
  for (let i = 0; i < out.length; i++) out[i] = body[64 + i] ^ body[i % 64];
  return out.toString('utf8');
}

/**
 * A scriptable stand-in for the local agent server. Routes are keyed by path
 * ("/v0/chat/chatmsg2"); unknown paths answer 404 with an empty body. Every
 * reply allows any origin, like the real server does for its page. Given a
 * request key, it refuses (403, like the real server) every request whose
 * `mk` is not that key, before any route sees it.
 */
export class FakeAgentServer {
  readonly requests: SeenRequest[] = [];
  /** Requests refused for a missing or wrong key. */
  readonly refused: SeenRequest[] = [];
  private routes = new Map<string, FakeRoute>();
  private server = http.createServer((req, res) => this.handle(req, res));
  baseUrl = '';

  constructor(private readonly options: { key?: string } = {}) {}

  route(path: string, handler: FakeRoute): this {
    this.routes.set(path, handler);
    return this;
  }

  requestsTo(path: string): SeenRequest[] {
    return this.requests.filter((r) => r.path === path);
  }

  async start(port = 0): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    const { port: bound } = this.server.address() as AddressInfo;
    this.baseUrl = `http://127.0.0.1:${bound}`;
    return this;
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  private async handle(req: http.IncomingMessage, res: http.ServerResponse) {
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    const url = req.url ?? '/';
    const q = url.indexOf('?');
    const seen: SeenRequest = {
      method: req.method ?? 'GET',
      path: q < 0 ? url : url.slice(0, q),
      rawQuery: q < 0 ? '' : url.slice(q + 1),
      query: new URLSearchParams(q < 0 ? '' : url.slice(q + 1)),
      body: Buffer.concat(chunks),
    };
    this.requests.push(seen);
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (this.options.key !== undefined && seen.query.get('mk') !== this.options.key) {
      this.refused.push(seen);
      res.statusCode = 403;
      res.end('请求被拒绝');
      return;
    }
    const handler = this.routes.get(seen.path);
    const reply: FakeReply = handler ? await handler(seen) : { status: 404, body: '' };
    res.statusCode = reply.status ?? 200;
    res.setHeader('Content-Type', reply.contentType ?? 'text/plain; charset=utf-8');
    res.end(reply.body ?? '');
  }
}
