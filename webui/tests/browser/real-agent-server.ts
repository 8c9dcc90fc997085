import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { envelope, FIXED_REQUEST_ID, saltedHash, unenvelope } from './fake-agent-server';

// The server's test build: the shipped TovakServer answers only the Host's page with the key.
const SERVER_BINARY = path.resolve(__dirname, '../../../build/bin/TovakServer-page-tests');
const END_MARKER = '**end++**end++';

/** Every route wants the request key; outside the Host the server accepts an empty one, but it must be sent. */
function keyed(pathAndQuery: string): string {
  if (/[?&]mk=/.test(pathAndQuery)) return pathAndQuery;
  return pathAndQuery + (pathAndQuery.includes('?') ? '&' : '?') + 'mk=';
}

/** A loopback port that nothing listens on right now. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as net.AddressInfo;
      probe.close(() => resolve(port));
    });
  });
}

/**
 * The real server (its page-test build) on a free port, with HOME and the XDG folders in a temporary folder.
 * The page's origin is admitted and, since the page runs outside the Host, an empty request key is accepted.
 */
export class RealAgentServer {
  readonly home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovak-agent-'));
  readonly configHome = path.join(this.home, 'config');
  baseUrl = '';
  private child: ChildProcess | null = null;

  constructor(private readonly pageOrigin: string) {}

  async start(): Promise<this> {
    if (!fs.existsSync(SERVER_BINARY)) throw new Error(`${SERVER_BINARY} is missing: run "make test-webui-browser" (it builds TovakServer-page-tests)`);
    const port = await freePort();
    this.baseUrl = `http://127.0.0.1:${port}`;
    this.child = spawn(SERVER_BINARY, [], {
      env: {
        NODE_ENV: 'test',
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: this.home,
        XDG_DATA_HOME: path.join(this.home, 'data'),
        XDG_CONFIG_HOME: this.configHome,
        XDG_CACHE_HOME: path.join(this.home, 'cache'),
        TOVAK_SERVER_PORT: String(port),
        TOVAK_ALLOWED_ORIGINS: this.pageOrigin,
        TOVAK_ACCEPT_EMPTY_MK: '1',
      },
      stdio: 'ignore',
    });
    const exited = new Promise<never>((_, reject) =>
      this.child!.once('exit', (code) => reject(new Error(`TovakServer exited with ${code}`))),
    );
    exited.catch(() => {});
    // Ready once it answers.
    for (;;) {
      const answered = await Promise.race([this.get('/v0/chat/rlis').then(() => true, () => false), exited]);
      if (answered) return this;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await gone;
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }

  get(pathAndQuery: string): Promise<Response> {
    return fetch(this.baseUrl + keyed(pathAndQuery));
  }

  post(pathAndQuery: string, body: Buffer | string): Promise<Response> {
    return fetch(this.baseUrl + keyed(pathAndQuery), { method: 'POST', body: typeof body === 'string' ? body : new Uint8Array(body) });
  }

  /** `apis` POST as the page sends it; resolves with the decoded reply. */
  async postApis(payload: object): Promise<{ apis: string[]; modelinfo: Record<string, string>; err?: string }> {
    const response = await this.post(`/v0/chat/apis?id=${FIXED_REQUEST_ID}`, envelope(JSON.stringify(payload)));
    return JSON.parse(unenvelope(Buffer.from(await response.arrayBuffer())));
  }

  /** One turn of chat kind `ctype`, polled to its end; resolves with the final text. */
  async turn(messageId: string, input: string, ctype: string): Promise<string> {
    const mid = saltedHash(messageId);
    const started = await this.post(`/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st=${ctype}&mk=&mid=${mid}`, envelope(input));
    const accepted = unenvelope(Buffer.from(await started.arrayBuffer()));
    if (accepted !== 'ok') throw new Error('chatmsg refused: ' + accepted);
    // The server holds each poll until the text grows past `len` (bytes) or ends.
    let seen = 0;
    for (;;) {
      const reply = await this.post(`/v0/chat/chatmsg2?mid=${mid}&len=${seen}`, '');
      const text = unenvelope(Buffer.from(await reply.arrayBuffer()));
      if (text.endsWith(END_MARKER)) return text.slice(0, -END_MARKER.length);
      if (text !== '') seen = Buffer.byteLength(text, 'utf8');
    }
  }

  /** The autostart entries the server wrote. */
  autostartEntries(): string[] {
    const dir = path.join(this.configHome, 'autostart');
    return fs.existsSync(dir) ? fs.readdirSync(dir).filter((name) => name.endsWith('.desktop')) : [];
  }
}
